#include "engine/tools/collector/report_client.h"

#include <chrono>

#include "engine/core/common/encoding.h"
#include "engine/core/common/global_configure.h"
#include "engine/core/common/log.h"
#include "engine/core/common/network.h"
#include "engine/core/common/text.h"
#include "engine/core/supernode/context.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/meta.h"
#include "engine/core/supernode/url.h"
#include "engine/tools/collector/client_base.h"
#include "engine/tools/collector/client_traffic.h"

namespace tools::collector {
namespace {

constexpr const char* kReportTag = "collector::report";
constexpr const char* kUuidPlaceholder = "VEXA_TV_UUID_PADDING";

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text with every form of the secret it may carry replaced by "***".
std::string hideSecret(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  core::common::replaceAll(text, core::common::urlEscape(secret), "***");
  core::common::replaceAll(text, secret, "***");
  return text;
}

}  // namespace

bool loadReportSigningTable(ReportSigningTable& table) {
  const auto* configure = core::common::GlobalConfigure::instance();
  if (configure == nullptr || !configure->configuration.isMember(kReportSigningTableKey)) return false;
  const std::string text = configure->configuration.get(kReportSigningTableKey).asString();
  if (text.empty()) return false;
  bool valid = text.size() == table.size() * 4;
  for (size_t i = 0; valid && i < table.size(); ++i) {
    uint16_t entry = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int digit = hexDigit(text[i * 4 + k]);
      if (digit < 0) {
        valid = false;
        break;
      }
      entry = static_cast<uint16_t>(entry << 4 | digit);
    }
    table[i] = entry;
  }
  if (!valid) {
    ENGINE_LOG(error, "tools::collector::ReportClient(%d)::Setting %s is not %d hexadecimal digits, ignored", __LINE__,
               kReportSigningTableKey, static_cast<int>(table.size() * 4));
    table.fill(0);
    return false;
  }
  return true;
}

uint16_t reportChecksum(core::supernode::Url& url, const ReportSigningTable& table) {
  std::string input;
  for (const char* key : {"rt", "oid", "im", "t", "data"}) input += url.query[key];
  uint32_t sum = 0;
  for (const char c : input) {
    const uint32_t byte = static_cast<uint8_t>(c);
    const uint32_t half = (sum >> 4) ^ table[16 * (byte & 15) + (sum & 15)];
    sum = (half >> 4) ^ table[16 * (byte >> 4) + (half & 15)];
  }
  return static_cast<uint16_t>(sum);
}

ReportClient::ReportClient(boost::asio::io_context& io, core::supernode::Enviroment& environment,
                           core::supernode::Context& context, core::supernode::MetaData& meta)
    : io_(io),
      timer_(io),
      environment_(environment),
      context_(context),
      meta_(meta),
      baseUrl_("http://" + environment.serviceHost(core::supernode::Enviroment::kReportRole)),
      serviceConfigured_(environment.isConfigured(core::supernode::Enviroment::kReportRole)),
      drainTimer_(io) {
  tableLoaded_ = loadReportSigningTable(table_);
}

const std::string& ReportClient::channelId() const { return draining_ ? drainChannelId_ : meta_.channelId; }

const std::string& ReportClient::uuid() const { return draining_ ? drainUuid_ : context_.uuid; }

ReportClient::~ReportClient() { stop(); }

bool ReportClient::start() { return true; }

bool ReportClient::stop() {
  timer_.cancel();
  drainTimer_.cancel();
  if (inFlight_) {
    inFlight_->close();
    inFlight_.reset();
  }
  queue_.clear();
  return true;
}

void ReportClient::drain(int64_t bound) {
  if (draining_) return;
  drainChannelId_ = meta_.channelId;
  drainUuid_ = context_.uuid;
  draining_ = true;
  if (finished()) return;
  drainTimer_.expires_after(std::chrono::microseconds(bound));
  std::weak_ptr<ReportClient> weak = weak_from_this();
  drainTimer_.async_wait([weak, bound](const boost::system::error_code& error) {
    const std::shared_ptr<ReportClient> self = weak.lock();
    if (error || !self || self->finished()) return;
    ENGINE_LOG(error, "tools::collector::ReportClient(%d)::Drop %d report(s) not delivered within %ld s of the close "
               "of channel(%s)", __LINE__, static_cast<int>(self->queue_.size() + (self->inFlight_ ? 1 : 0)),
               static_cast<long>(bound / 1'000'000), self->drainChannelId_.c_str());
    self->stop();
  });
}

bool ReportClient::sendStage(ClientStage& record) { return queueRecord(record); }

bool ReportClient::sendTraffic(ClientTraffic& record) { return queueRecord(record); }

bool ReportClient::queueRecord(ClientBase& record) {
  if (draining_) return false;
  core::supernode::Url url;
  record.buildUrl(*this, url);
  std::string text = url.path + url.queryString();
  std::string shown = hideSecret(text, uuid());
  queue(std::move(text), std::move(shown), std::string());
  return true;
}

bool ReportClient::sendSegmentReport(const SegmentReport& report) {
  if (draining_) return false;
  core::supernode::Url url;
  if (!buildSegmentReportUrl(report, url)) {
    ENGINE_LOG(error, "tools::collector::ReportClient(%d)::No report signing table (%s), segment report dropped, "
               "channel(%s)", __LINE__, kReportSigningTableKey, channelId().c_str());
    return false;
  }
  std::string text = url.toString();
  std::string shown = hideSecret(hideSecret(text, report.uuid), uuid());
  queue(std::move(text), std::move(shown), report.uuid);
  return true;
}

bool ReportClient::reportStage(uint32_t act, int32_t err, const std::string& address, int64_t elapsedMicros) {
  ClientStage stage;
  stage.act = act;
  stage.err = err;
  stage.utime = elapsedMicros;
  core::common::Ipv4Address parsed;
  parsed.parse(address, false);
  stage.ip = parsed.ipString();
  stage.port = parsed.port();
  return sendStage(stage);
}

bool ReportClient::buildSegmentReportUrl(const SegmentReport& report, core::supernode::Url& url) {
  if (!tableLoaded_) return false;
  url.parse(report.url);
  const std::string host = environment_.rewriteHost(url.host);
  if (!host.empty()) url.host = host;
  std::string data = url.query["data"];
  core::common::replaceAll(data, kUuidPlaceholder, report.uuid);
  url.query["data"] = data;
  url.query["cuid"] = report.cuid;
  url.query["ozm"] = "976";
  url.query["s"] = core::common::format("%x", static_cast<unsigned>(reportChecksum(url, table_)));
  return true;
}

void ReportClient::queue(std::string text, std::string shown, std::string secret) {
  if (!serviceConfigured_ && text.compare(0, 7, "http://") != 0) return;
  queue_.push_back({std::move(text), std::move(shown), std::move(secret)});
  sendNext();
}

void ReportClient::sendNext() {
  if (inFlight_) return;
  if (queue_.empty()) {
    if (draining_) drainTimer_.cancel();
    return;
  }
  timer_.cancel();
  timer_.expires_after(std::chrono::microseconds(kRequestTimeoutMicros));
  std::weak_ptr<ReportClient> weak = weak_from_this();
  timer_.async_wait([weak](const boost::system::error_code& error) {
    if (std::shared_ptr<ReportClient> self = weak.lock()) self->onReportTimeout(error);
  });

  Item item = std::move(queue_.front());
  queue_.pop_front();
  if (item.text.compare(0, 7, "http://") != 0) {
    item.text = baseUrl_ + item.text;
    item.shown = baseUrl_ + item.shown;
  }
  ENGINE_LOG(trace, "tools::collector::ReportClient(%d)::Send report, %d pending item(s) to url(%s)", __LINE__,
             static_cast<int>(queue_.size()), item.shown.c_str());
  inFlightShown_ = std::move(item.shown);
  inFlight_ = std::make_shared<core::supernode::HttpDownloader>(io_, this);
  inFlight_->engineService = true;
  inFlight_->tag = kReportTag;
  inFlight_->secrets = {item.secret, uuid()};
  inFlight_->start(item.text);
}

void ReportClient::onHttpDownloadCompleted(core::supernode::HttpDownloader* downloader) {
  if (downloader == nullptr || downloader != inFlight_.get()) {
    ENGINE_LOG(info, "tools::collector::ReportClient(%d)::Expired http complete for tag(%s), channel(%s), ignore",
               __LINE__, downloader != nullptr ? downloader->tag.c_str() : "", channelId().c_str());
    return;
  }
  const std::shared_ptr<core::supernode::HttpDownloader> done = std::move(inFlight_);
  timer_.cancel();
  ENGINE_LOG(trace,
             "tools::collector::ReportClient(%d)::Report complete for tag(%s), channel(%s), url(%s), response "
             "code(%d), details(%s), size(%d)",
             __LINE__, done->tag.c_str(), channelId().c_str(), inFlightShown_.c_str(), done->response.statusCode,
             done->response.statusText.c_str(), static_cast<int>(done->response.body.size()));
  sendNext();
}

void ReportClient::onReportTimeout(const boost::system::error_code& error) {
  if (error) return;
  if (inFlight_) {
    inFlight_->close();
    inFlight_.reset();
  }
  sendNext();
}

}  // namespace tools::collector
