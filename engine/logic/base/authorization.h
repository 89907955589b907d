#pragma once
// The engine's idea of the service's clock, and the signing of request URLs
// with it. The load-balancing requests of the channels carry a time the
// service checks, so at start the engine asks time servers for the current
// time, and again when a load balancer rejects a signature. Until a time is
// known the channel manager holds new channels back; "time known" is
// reported through a callback.
//
// The three time URLs, tried in the order 1, 2, 3, 3, 1, 2, 3, 3, ... with a
// 5 s time-out each, are:
//   1. "http://<API host>/time", the environment's API service host after
//      its root-domain rewrite;
//   2. "http://<site host>/" asked with HEAD, whose "date" header gives the
//      time ("logic.auth.timeSiteHost", default "time-site.invalid");
//   3. "http://<address>/time" on a fixed server of the service
//      ("logic.auth.timeServerAddress", default "time-server.service.invalid").
// Each setting may carry a port ("127.0.0.1:8080"). A URL whose host is a
// placeholder under ".invalid" is left out of the turn; with none left the
// local clock is the server time at once and nothing is asked. From the
// third time-out on, the local clock stands in until a server answers.
// A try that fails before its time-out (refused, reset, an answer that
// gives no time) counts as a time-out; until the local clock stands in it
// takes the next step at once, and from then on its time-out paces the
// requests.
//
// Held by a std::shared_ptr; event-loop thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/timer.h"
#include "engine/core/supernode/http_downloader.h"

namespace logic::base {

// The URL-protection module as the signing sees it; by default the module's
// C interface (tessaro.h). Tests install their own.
class UrlProtection {
 public:
  virtual ~UrlProtection() = default;
  virtual bool isReady() = 0;
  // Non-zero with a malloc'd text in *out on success.
  virtual int encryptUrl(const char* url, int64_t unixSeconds, char** out) = 0;
};
UrlProtection& urlProtection();
// Null restores the module's own interface. The caller keeps ownership.
void setUrlProtection(UrlProtection* protection);

class Authorization : public core::supernode::HttpDownloaderListener,
                      public std::enable_shared_from_this<Authorization> {
 public:
  static constexpr const char* kSiteHostKey = "logic.auth.timeSiteHost";
  static constexpr const char* kServerAddressKey = "logic.auth.timeServerAddress";
  static constexpr const char* kDefaultSiteHost = "time-site.invalid";
  static constexpr const char* kDefaultServerAddress = "time-server.service.invalid";
  static constexpr int64_t kRequestTimeout = 5'000'000;  // µs
  static constexpr int64_t kResyncInterval = 5'000'000;  // µs between re-syncs

  // onTimeKnown runs each time a time becomes known (a server answered, or
  // the local clock stands in).
  Authorization(boost::asio::io_context& io, std::function<void()> onTimeKnown);
  // Cancels.
  ~Authorization() override;
  Authorization(const Authorization&) = delete;
  Authorization& operator=(const Authorization&) = delete;

  // Builds the time URL list from the settings (the configuration store when
  // it exists) and sends the first request; with no URL configured, the
  // local clock becomes the server time at once. True.
  bool start();
  // Stops the time-out and the request in flight. True.
  bool cancel();
  // Asks the next time URL again, at most once per 5 s.
  void updateTimeAgain();
  // Unix seconds of the service: the local time while none is known.
  int64_t serverTime() const;
  // serverTime() minus the local time; -1 while no time is known.
  int64_t timeOffset() const;
  // The protected form of the URL when the protection module is ready and the
  // time synced; otherwise the URL itself.
  std::string encryptUrl(const std::string& url) const;

  void onHttpDownloadCompleted(core::supernode::HttpDownloader* downloader) override;

  bool synced() const { return synced_; }
  const std::string& currentUrl() const { return currentUrl_; }
  const std::vector<std::string>& timeUrls() const { return timeUrls_; }
  int32_t timeoutCount() const { return timeoutCount_; }
  int64_t remoteServerTime() const { return remoteServerTime_; }
  int64_t localTimeAtSync() const { return localTimeAtSync_; }
  int64_t uptimeAtSync() const { return uptimeAtSync_; }
  int64_t lastRequestDuration() const { return lastRequestDuration_; }

 private:
  void request();
  static int64_t answeredTime(const core::supernode::HttpDownloader& done);
  void tryFailed();
  void onTimeout(const boost::system::error_code& error);
  void nextTry();
  void advanceUrlIndex();
  void timeKnown(int64_t remoteTime);
  bool timeIsKnown() const;

  boost::asio::io_context& io_;
  std::function<void()> onTimeKnown_;
  bool synced_ = false;
  std::string currentUrl_;
  std::vector<std::string> timeUrls_;
  uint32_t urlIndex_ = 0;
  int32_t timeoutCount_ = 0;      // tries that timed out or failed before it
  int64_t remoteServerTime_ = 0;  // Unix seconds
  int64_t localTimeAtSync_ = 0;   // Unix seconds
  int64_t uptimeAtSync_ = 0;      // seconds since boot, for the state reply
  int64_t syncMicros_ = 0;        // engine clock at the sync
  int64_t lastRequestDuration_ = 0;  // ms
  int64_t lastResyncTime_ = 0;       // µs, engine clock
  std::shared_ptr<core::supernode::HttpDownloader> request_;
  core::common::EngineTimer timer_;
};

}  // namespace logic::base
