#pragma once
// The small HTTP client of the UPnP port mapping: one HTTP/1.0 exchange with
// the home router ("Connection: close", no compression, no proxy), a GET of
// its device description or a SOAP POST to its control point. It follows 302
// and 303 redirects (at most 20) and tells its listener once at the end. The
// wire work is the engine's HTTP downloader; this class adds the gateway's
// request defaults, the local address of the connection (the address the
// router sees) and a time-out per exchange, so a router that accepts the
// connection and never answers cannot hold the mapping up.
//
// Held by a std::shared_ptr; its pending operations keep it alive. The
// listener is held weakly. Everything runs on the engine's event-loop thread.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "engine/core/common/asio.h"
#include "engine/core/common/timer.h"
#include "engine/core/supernode/http_downloader.h"

namespace tools::upnp {

class HttpClient;

class HttpClientListener {
 public:
  virtual ~HttpClientListener() = default;
  // Once per exchange, after the client closed itself.
  virtual void onHttpClientCompleted(HttpClient* client) = 0;
};

class HttpClient : public std::enable_shared_from_this<HttpClient>,
                   private core::supernode::HttpDownloaderListener {
 public:
  static constexpr int64_t kTimeoutMillis = 10000;
  // A longer answer body is refused.
  static constexpr size_t kMaxBodyLength = 10240000;

  HttpClient(boost::asio::io_context& io, const std::shared_ptr<HttpClientListener>& listener);
  ~HttpClient() override;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Starts a new exchange (closing any earlier one silently).
  void start(const std::string& url);
  // Ends the exchange silently; safe to call repeatedly.
  void close();

  // Set before start.
  std::string tag;     // names the exchange in log lines
  std::string method;  // empty: "POST"
  std::map<std::string, std::string> requestHeaders;  // written in key order
  std::string requestBody;
  int32_t taskType = 0;  // tells the owner's exchanges apart
  bool autoRedirect = true;

  // The exchange, read by the listener.
  const std::string& url() const { return url_; }
  bool ok() const { return ok_; }              // the answer arrived whole
  bool timedOut() const { return timedOut_; }  // no whole answer within kTimeoutMillis
  int32_t statusCode() const { return statusCode_; }  // -1 before a status line
  const std::string& responseBody() const { return responseBody_; }
  const std::map<std::string, std::string>& responseHeaders() const { return responseHeaders_; }
  // The dotted address of this end of the connection; empty before connecting.
  const std::string& localAddress() const { return localAddress_; }
  int32_t redirectCount() const { return redirectCount_; }

 private:
  void onHttpDownloadCompleted(core::supernode::HttpDownloader* downloader) override;
  void onTimeout(const boost::system::error_code& error, uint64_t generation);
  void complete();

  boost::asio::io_context& io_;
  std::weak_ptr<HttpClientListener> listener_;
  std::shared_ptr<core::supernode::HttpDownloader> downloader_;
  core::common::EngineTimer timer_;
  uint64_t generation_ = 0;
  bool closed_ = true;
  std::string url_;
  bool ok_ = false;
  bool timedOut_ = false;
  int32_t statusCode_ = -1;
  std::string responseBody_;
  std::map<std::string, std::string> responseHeaders_;
  std::string localAddress_;
  int32_t redirectCount_ = 0;
};

}  // namespace tools::upnp
