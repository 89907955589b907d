/*
 * Runs one HTTP exchange at a time on the engine's downloader and copies its outcome into plain
 * fields for the listener. A start first closes what ran before, then builds a fresh downloader
 * and arms a timer. Whichever ends first, the download or the timer, leads to complete(), which
 * closes the client before it reports. The closed flag and the generation count are shared guards
 * that turn late callbacks into no-ops.
 */
#include "engine/tools/upnp/http_client.h"

#include <chrono>

#include "engine/core/common/log.h"

namespace tools::upnp {

HttpClient::HttpClient(boost::asio::io_context& io, const std::shared_ptr<HttpClientListener>& listener)
    : io_(io), listener_(listener), timer_(io) {}

HttpClient::~HttpClient() { close(); }

void HttpClient::close() {
  closed_ = true;
  // Cancelling cannot recall a timer handler already queued without an error. The raised count
  // makes such a handler see that its exchange is over.
  ++generation_;
  timer_.cancel();
  if (downloader_) downloader_->close();
}

void HttpClient::start(const std::string& url) {
  close();
  closed_ = false;
  url_ = url;
  ok_ = false;
  timedOut_ = false;
  statusCode_ = -1;
  responseBody_.clear();
  responseHeaders_.clear();
  localAddress_.clear();
  redirectCount_ = 0;

  // A new task per exchange: the old one, closed, can report nothing more.
  downloader_ = std::make_shared<core::supernode::HttpDownloader>(io_, static_cast<core::supernode::HttpDownloaderListener*>(this));
  downloader_->tag = tag;
  downloader_->method = method.empty() ? "POST" : method;
  downloader_->requestVersion = "HTTP/1.0";
  downloader_->requestHeaders = requestHeaders;
  downloader_->requestBody = requestBody;
  downloader_->autoRedirect = autoRedirect;
  downloader_->acceptEncoding = false;  // "Accept-Encoding: none"
  downloader_->useProxy = false;        // the router is on the local network
  downloader_->engineService = true;
  downloader_->maxBodyLength = kMaxBodyLength;

  ENGINE_LOG(trace, "tools::upnp::HttpClient(%d)::[%s]Start download url(%s) ...", __LINE__, tag.c_str(),
             core::supernode::percentEncodeControlBytes(url).c_str());
  // Read after close() raised it: 1 on a fresh client, 2 if start runs again before the end, so
  // the handler holding 1 returns at once.
  const uint64_t generation = generation_;
  timer_.expires_after(std::chrono::milliseconds(kTimeoutMillis));
  timer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& error) {
    self->onTimeout(error, generation);
  });
  downloader_->start(url);
}

void HttpClient::onTimeout(const boost::system::error_code& error, uint64_t generation) {
  if (error || generation != generation_ || closed_) return;
  ENGINE_LOG(info, "tools::upnp::HttpClient(%d)::[%s]Download timeout after %ld ms, url(%s)", __LINE__, tag.c_str(),
             static_cast<long>(kTimeoutMillis), core::supernode::percentEncodeControlBytes(url_).c_str());
  timedOut_ = true;
  downloader_->logSummary("timeout");
  complete();
}

void HttpClient::onHttpDownloadCompleted(core::supernode::HttpDownloader* downloader) {
  if (closed_ || downloader != downloader_.get()) return;
  complete();
}

void HttpClient::complete() {
  const core::supernode::HttpDownloader& task = *downloader_;
  ok_ = task.success && !timedOut_;
  statusCode_ = task.response.statusCode;
  responseBody_ = task.response.body;
  responseHeaders_ = task.response.headers;
  localAddress_ = task.localAddress;
  redirectCount_ = task.redirectCount;
  // Holds the client through the callback, in which the listener may drop its last reference.
  // Closing comes before the report, so a start made from within the callback is not closed again.
  const std::shared_ptr<HttpClient> self = shared_from_this();
  close();
  if (const std::shared_ptr<HttpClientListener> listener = listener_.lock()) listener->onHttpClientCompleted(this);
}

}  // namespace tools::upnp
