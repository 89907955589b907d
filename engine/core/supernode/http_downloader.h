#pragma once
// The engine's one HTTP client: an asynchronous task that sends one HTTP/1.1
// request and collects one reply, following 302 and 303 redirects (at most
// 20), going through the engine's global proxy when one is set, decoding
// chunked bodies and inflating gzip and deflate bodies while they arrive (a
// bounded step per turn of the loop), with limits on head (100 KiB) and body
// (64 MiB, before and after inflation) and a one-line summary in the log. It
// speaks
// no TLS: "https" URLs fail at once with a clear error, and so do request
// targets, hosts and header lines with control bytes, which are never sent.
//
// A caller creates one per request (or restarts one), sets the members of
// the first group, calls start and hears the result through its listener.
// The task has no time-out of its own: callers run their own timers and
// abandon a task with logSummary("cancel") and close(). A task must be held
// by a std::shared_ptr before start; every outstanding operation keeps it
// alive. Everything runs on the engine's event-loop thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/common/asio.h"
#include "engine/core/common/name_resolver.h"
#include "engine/core/supernode/host_resolver.h"
#include "engine/core/supernode/http_parser.h"

namespace core::supernode {

class HttpDownloader;
class Inflater;

class HttpDownloaderListener {
 public:
  virtual ~HttpDownloaderListener() = default;
  // After each body step that took bytes (a piece of a plain body, a chunk,
  // the last chunk), only while the reply has no content encoding; the
  // listener may read the body received so far. The result is ignored.
  virtual int32_t onHttpDownloadData(HttpDownloader* downloader) {
    (void)downloader;
    return 0;
  }
  // Exactly once per finished task (success or failure), after the summary
  // line and after the task closed itself. A task its caller closed first
  // reports nothing.
  virtual void onHttpDownloadCompleted(HttpDownloader* downloader) = 0;
};

class HttpDownloader : public std::enable_shared_from_this<HttpDownloader> {
 public:
  // The listener is not owned and must outlive the task.
  HttpDownloader(boost::asio::io_context& io, HttpDownloaderListener* listener);
  // Closes the task.
  virtual ~HttpDownloader();
  HttpDownloader(const HttpDownloader&) = delete;
  HttpDownloader& operator=(const HttpDownloader&) = delete;

  // Starts a new exchange (closing any earlier one silently). Callers pass
  // isRedirect false; the task passes true for its own redirects.
  void start(const std::string& url, bool isRedirect = false);
  // Ends the task silently; safe to call repeatedly.
  void close();
  // Writes the summary line with the reason, or "OK"/"FAILED" when empty.
  // A "timeout" while the task's name look-up is still out says so in the
  // line and in failure (lookupTimeout()).
  void logSummary(const std::string& reason);
  // "name look-up of <host> did not answer within <n> s" while the task
  // waits for its look-up (n: whole seconds since the first request of the
  // chain, which the caller's time-out set); empty otherwise.
  // Decision 160.
  std::string lookupTimeout() const;
  bool isClosed() const { return closed_; }

  // Set by the caller before start.
  std::string tag;     // stands as "[tag]" in every log line of the task
  std::string method;  // empty: "GET"
  std::map<std::string, std::string> requestHeaders;
  std::string requestBody;
  std::string requestVersion;  // empty: "HTTP/1.1"
  std::string directHost;      // connect here instead of the URL's host
  bool verbose = false;
  bool autoRedirect = true;
  bool acceptEncoding = true;  // announce "gzip,deflate" instead of "none"
  bool useProxy = true;        // honour the engine's global proxy
  size_t maxBodyLength = kHttpMaxReplyBodyLength;  // a longer body fails
  // Looks at the body's bytes in order as they arrive (de-chunked; an
  // encoded body as it is inflated, which maxBodyLength bounds too). A
  // non-empty answer refuses the body: the task stops reading, closes the
  // connection and fails with that answer as its bodyRefusal.
  std::function<std::string(std::string_view bytes)> bodyCheck;
  // Texts shown as "***" in every log line of the task, as written and
  // percent-encoded: secrets a URL carries inside other values, where the
  // log's redaction of secret query keys cannot see them.
  std::vector<std::string> secrets;
  // For URLs from remote answers: never connect to a restricted address
  // (isRestrictedAddress). Restricted addresses a host name resolves to are
  // skipped; when none is left the task fails with an error line. Applies to
  // redirects too, but not through the proxy, which resolves names itself.
  bool refuseRestrictedAddresses = false;
  // A request of the engine's own services (time, load balancing, reports,
  // trackers, port mapping): its name look-up runs in their class
  // (NameResolver), never holding a user's.
  bool engineService = false;

  // The exchange, cleared by every start, read by the listener.
  std::string url;  // after redirects the last one requested
  std::string scheme;
  std::string host;
  uint16_t port = 0;
  std::string requestTarget;
  std::string hostHeader;
  bool success = false;  // the reply arrived whole
  // Status, headers, body. An encoded body is inflated as it arrives and
  // handed over inflated at completion (encoded when it could not be).
  HttpReply response;
  // The reply arrived whole with a 2xx status.
  bool succeeded() const { return success && response.statusCode >= 200 && response.statusCode <= 299; }
  // Why the exchange failed, in a few words ("connection refused by
  // 127.0.0.1:9", "host name a.invalid not found"); empty while it runs,
  // after success and after a reply that came whole (its status tells).
  std::string failure;
  // Why the body was refused while it arrived, in a few words ("more than
  // 67108864 bytes", "Content-Length 99999999999, more than 67108864 bytes"
  // when the head announced it, or what bodyCheck answered); empty
  // otherwise. failure names it too.
  // Decisions 57 and 82.
  std::string bodyRefusal;
  // Why the head was refused ("a head longer than 102400 bytes"); empty
  // otherwise. failure names it too.
  // Decision 84.
  std::string headRefusal;
  // Why the answer's framing was refused ("a Content-Length that is not a
  // number (-1)", "a chunk line longer than 4096 bytes"); empty otherwise.
  // failure names it too.
  // Decision 102.
  std::string framingRefusal;
  // The answer was refused for its size or what it held: the same answer
  // would come again.
  bool refused() const { return !bodyRefusal.empty() || !headRefusal.empty() || !framingRefusal.empty(); }
  std::string serverAddress;  // "address:port" connected to
  std::string localAddress;   // this end's address once connected
  bool usingProxy = false;
  int32_t redirectCount = 0;
  // Engine-clock times (µs).
  int64_t startTime = 0;
  int64_t connectStartTime = 0;
  int64_t requestSentTime = 0;
  int64_t headReceivedTime = 0;
  int64_t lastActivityTime = 0;
  // Durations (µs, -1 until measured), speed (bytes/s) and bytes received.
  int64_t resolveDuration = -1;
  int64_t connectDuration = -1;
  int64_t responseDuration = -1;
  int64_t totalDuration = -1;
  int64_t transferDuration = -1;
  int64_t speed = -1;
  int64_t bytesReceived = 0;

  static constexpr size_t kReadBufferSize = 10240;
  // An encoded body grows by at most this much at a time; more waits for
  // the next turn of the loop (reading stops meanwhile).
  // Decision 83.
  static constexpr size_t kInflateStepBytes = 256 * 1024;
  static constexpr int32_t kMaxRedirects = 20;
  // Longer URLs split the summary over two lines.
  static constexpr size_t kSummaryUrlLimit = 600;
  // A refused Content-Length is shown with at most this many bytes.
  static constexpr size_t kShownLengthBytes = 40;

 private:
  using tcp = boost::asio::ip::tcp;

  // Fails the exchange before anything was sent (posted, so the listener
  // never hears from inside start).
  void refuse(const char* reason);
  void connect(const tcp::endpoint& endpoint, bool direct, int64_t connectStart);
  void onResolved(const boost::system::error_code& error, const std::vector<tcp::endpoint>& endpoints);
  void onConnected(const boost::system::error_code& error);
  void onWritten(const boost::system::error_code& error);
  void beginRead();
  void onRead(const boost::system::error_code& error, size_t bytes);
  void noteHead();
  // Runs bodyCheck over the bytes of body it has not seen (checked counts
  // them); false when it refused them.
  bool checkBody(const std::string& body, size_t& checked);
  // An encoded body: inflates what has arrived, a step at a time, then
  // reads on, or finishes once the reply is whole.
  bool encodedBody() const;
  void inflateArrived(bool whole);
  // Fails the exchange for its body (bodyRefusal says why).
  void refuseBody(const std::string& refusal);
  void finish();
  bool redirectAllowed(const tcp::endpoint& endpoint);
  void closeSocket();
  // The line with every form of the caller's secrets replaced by "***".
  std::string masked(std::string line) const;

  boost::asio::io_context& io_;
  HttpDownloaderListener* listener_;
  tcp::socket socket_;
  common::NameResolver resolver_;
  tcp::endpoint endpoint_;
  HttpReplyParser parser_;
  std::string connectHost_;
  bool lookingUp_ = false;     // the name look-up is out
  int64_t chainStartTime_ = 0;  // engine-clock µs of the first request, redirects aside
  std::string connectPort_;
  std::string requestText_;
  bool closed_ = false;
  bool readInProgress_ = false;
  // Whether the first request of this chain went to a restricted (loopback,
  // unspecified, multicast or broadcast) address: only then may redirects
  // lead to one.
  bool chainStartedLocal_ = false;
  // Every start begins a new generation; completions of an earlier one are
  // dropped.
  uint64_t generation_ = 0;
  size_t bodyChecked_ = 0;  // body bytes bodyCheck has seen
  // An encoded body's inflation: the inflater (from the first body byte on),
  // what it gave so far and how much of that bodyCheck has seen.
  std::unique_ptr<Inflater> inflater_;
  std::string inflated_;
  size_t inflatedChecked_ = 0;
  char readBuffer_[kReadBufferSize];
};

}  // namespace core::supernode
