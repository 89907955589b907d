/*
 * Drives one plain HTTP request at a time over an asynchronous socket, following redirects and
 * inflating encoded bodies before the result goes to a listener. Control passes from start()
 * through address look-up, connect, write and read to finish(), which either starts the next
 * redirect hop on the same object or logs, closes and reports completion. Pending callbacks hold
 * the object through shared_from_this(), so a shared_ptr must own it before start() is called.
 * They also carry the generation they were made under and give up when it has changed, while
 * closed_ stops those of the current generation. For an encoded body, reading and inflating take
 * turns: the next read waits until the bytes already held are inflated.
 */
#include "engine/core/supernode/http_downloader.h"

#include <netdb.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "engine/core/common/clock.h"
#include "engine/core/common/encoding.h"
#include "engine/core/common/log.h"
#include "engine/core/common/name_resolver.h"
#include "engine/core/common/network.h"
#include "engine/core/common/text.h"
#include "engine/core/supernode/compression.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/url.h"

// Every line of a task goes through its masked(): the caller's secrets never
// reach the log, whatever value carries them.
#define TASK_LOG(level, ...)                                                      \
  do {                                                                            \
    if (::core::common::Log* task_log_ = ::core::common::Log::instance())         \
      task_log_->level("%s", masked(::core::common::format(__VA_ARGS__)).c_str()); \
  } while (0)

namespace core::supernode {
namespace {

// A clock that stepped backwards gives 0 here, so a measured duration can't be confused with the
// -1 that marks a phase not reached.
int64_t since(int64_t start) { return std::max<int64_t>(0, common::getTimeMicros() - start); }

// Values of zero or below pass through undivided: -1 / 1000 would truncate to 0 and make a phase
// that never happened look instant. 2500 gives 2, and -1 stays -1.
long millis(int64_t micros) { return static_cast<long>(micros > 0 ? micros / 1000 : micros); }

// For log lines: control bytes shown as %XX.
std::string printable(const std::string& text) { return percentEncodeControlBytes(text); }

// Accepts a name only if it is non-empty and free of control bytes, spaces, DEL and colons, since
// a colon or a space would change where the name ends on its header line. Bytes from 0x80 up are
// let through.
bool isHeaderName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Where char is signed, a byte such as 0xE9 would be negative and fall under the 0x20 test, so
    // the comparison is made unsigned.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || c == ':') return false;
  }
  return true;
}

}  // namespace

HttpDownloader::HttpDownloader(boost::asio::io_context& io, HttpDownloaderListener* listener)
    : io_(io), listener_(listener), socket_(io), resolver_(io) {}

// The callbacks queued here each own a reference, so this runs only once none of them is pending.
HttpDownloader::~HttpDownloader() { close(); }

std::string HttpDownloader::masked(std::string line) const {
  for (const std::string& secret : secrets) {
    // An empty pattern matches at every position and hides nothing.
    if (secret.empty()) continue;
    // The encoded forms are replaced before the raw one. A secret "k%" appears encoded as "k%25";
    // replacing the raw form first would turn that into "***25" and leave part of the encoded text
    // behind.
    for (const std::string& form : {common::urlEncode(secret), common::urlEscape(secret), secret}) {
      common::replaceAll(line, form, "***");
    }
  }
  return line;
}

// The error_code overloads keep both calls from throwing; shutdown() reports an error on a socket
// that never connected, which doesn't matter here. Closing makes pending operations complete with
// an error, so their handlers still run later and must check closed_ or the generation.
void HttpDownloader::closeSocket() {
  boost::system::error_code ignored;
  if (socket_.is_open()) {
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
}

// Can be called repeatedly and tells the listener nothing. The generation stays as it was, so
// handlers already queued for this run are stopped by closed_ alone.
void HttpDownloader::close() {
  closed_ = true;
  // The aborted read may belong to an older generation by the time its handler runs, and then
  // onRead() is not reached to clear this flag. Left set, it would make beginRead() return at once
  // in the next run.
  readInProgress_ = false;
  lookingUp_ = false;
  resolver_.cancel();
  closeSocket();
}

// Begins a fresh run, or the next hop when finish() calls it with isRedirect set. The old run is
// closed first, then results are reset, the address to dial is settled and the request is checked.
// Refusals, literal addresses and overridden names continue through a posted callback, so their
// outcome reaches the listener after start() has returned.
void HttpDownloader::start(const std::string& newUrl, bool isRedirect) {
  close();
  // closed_ turns false again further down, so it can't stop handlers left from the previous run;
  // the changed number does.
  ++generation_;
  success = false;
  failure.clear();
  bodyRefusal.clear();
  headRefusal.clear();
  framingRefusal.clear();
  bodyChecked_ = 0;
  inflater_.reset();
  // Swapping with a temporary gives the memory back, where clear() may keep the capacity of a
  // large body.
  std::string().swap(inflated_);
  inflatedChecked_ = 0;
  usingProxy = false;
  // A reply to HEAD may announce a Content-Length and carry no body, so the parser has to know the
  // method. The comparison is case-sensitive.
  parser_.reset(&response, method == "HEAD");
  parser_.setBodyLimit(maxBodyLength);
  serverAddress.clear();
  localAddress.clear();
  // -1 means the phase was not reached. onRead() also relies on it to recognise the first bytes of
  // a run.
  resolveDuration = connectDuration = responseDuration = totalDuration = transferDuration = speed = -1;
  bytesReceived = 0;
  headReceivedTime = 0;
  // Kept across hops: finish() compares it with the redirect limit, and redirectAllowed() takes
  // zero to mean the first hop.
  if (!isRedirect) redirectCount = 0;
  closed_ = false;

  url = newUrl;
  std::string directory;
  common::parseUrl(url, scheme, host, port, directory, requestTarget, true);
  // Zero is taken as "the URL named no port". Remembering this before the default is filled in
  // keeps the Host header as the URL had it: "h:8080" for port 8080, plain "h" when none was
  // given.
  const bool portGiven = port != 0;
  if (portGiven) {
    hostHeader = common::format("%s:%u", host.c_str(), unsigned{port});
  } else {
    port = scheme == "https" ? 443 : 80;
    hostHeader = host;
  }
  // Each phase clock starts from the same instant, so none holds a time from an earlier run before
  // its own phase sets it.
  startTime = connectStartTime = requestSentTime = lastActivityTime = common::getTimeMicros();
  // Set on the first hop only, so that lookupTimeout() measures the wait over the whole redirect
  // chain.
  if (!isRedirect) chainStartTime_ = startTime;
  // From here on connectHost_ and connectPort say where to dial, while host and port keep what the
  // URL named. A proxy or directHost changes the first pair only.
  connectHost_ = host;
  uint16_t connectPort = port;

  Enviroment* environment = Enviroment::instance();
  const bool proxySet = useProxy && environment != nullptr && !environment->globalProxyUrl().empty();
  if (proxySet) {
    connectHost_ = environment->globalProxyHost();
    connectPort = environment->globalProxyPort() != 0 ? environment->globalProxyPort() : 80;
    // A proxy needs the absolute URL in the request line to know which server to ask.
    requestTarget = url;
    if (!isRedirect && !directHost.empty()) {
      const bool withPort = portGiven;
      hostHeader = withPort ? common::format("%s:%u", directHost.c_str(), unsigned{port}) : directHost;
      Url rebuilt;
      rebuilt.parse(url);
      rebuilt.host = directHost;
      rebuilt.port = withPort ? port : 0;
      requestTarget = rebuilt.toString();
    }
    usingProxy = true;
  } else if (!isRedirect && !directHost.empty()) {
    // Without a proxy, directHost is dialled on the URL's own port. The Host header leaves out
    // port 80 even if the URL spelled it out: "b" for port 80, "b:8080" for port 8080.
    connectHost_ = directHost;
    hostHeader = port == 80 ? directHost : common::format("%s:%u", directHost.c_str(), unsigned{port});
  }
  // Spaces separate the three fields of the request line, so a raw one in the target would split
  // it. This covers the targets set by the proxy branches as well, which is why it comes after
  // them.
  common::replaceAll(requestTarget, " ", "%20");
  connectPort_ = common::format("%u", unsigned{connectPort});

  std::string proxyText = "disabled";
  if (useProxy) proxyText = environment != nullptr ? environment->globalProxyUrlForDisplay() : std::string();
  const auto range = requestHeaders.find("Range");
  TASK_LOG(trace,
             "core::supernode::HttpDownloader(%d)::[%s]Start%s download url(%s), range(%s), method(%s), "
             "server(%s:%s), proxy(%s), %d addtional header(s) ...",
             __LINE__, tag.c_str(), isRedirect ? " redirect" : "", printable(url).c_str(),
             range != requestHeaders.end() ? printable(range->second).c_str() : "",
             method.empty() ? "GET" : printable(method).c_str(), printable(connectHost_).c_str(),
             connectPort_.c_str(), proxyText.c_str(), static_cast<int>(requestHeaders.size()));

  // Nothing here speaks TLS, and nothing with control bytes goes on the wire.
  if (scheme == "https") {
    refuse("https is not supported");
    return;
  }
  // These values are pasted into the request text as they are, and a line break in one would end
  // its line early. A space in the method would shift the fields of the request line, so it is
  // turned down too.
  bool unsafe = hasControlBytes(requestTarget) || hasControlBytes(hostHeader) || hasControlBytes(connectHost_) ||
                hasControlBytes(requestVersion) || method.find(' ') != std::string::npos || hasControlBytes(method);
  for (const auto& [name, value] : requestHeaders) unsafe = unsafe || !isHeaderName(name) || hasControlBytes(value, true);
  if (unsafe) {
    refuse("control bytes in the request");
    return;
  }

  const uint64_t generation = generation_;
  boost::system::error_code error;
  const boost::asio::ip::address direct = common::literalAddress(connectHost_, error);
  // A literal address needs no look-up. The unspecified and the IPv4 broadcast address are not
  // dialled directly and go on to the steps for names below.
  if (!error && !direct.is_unspecified() && direct != boost::asio::ip::address(boost::asio::ip::address_v4::broadcast())) {
    // Zero rather than -1, as the look-up counts as done and took no time.
    resolveDuration = 0;
    const tcp::endpoint endpoint(direct, connectPort);
    // connect() can end in finish() and so call the listener; posting keeps that from happening
    // inside the caller's start(). With startTime passed on, the wait in the queue counts as
    // connect time.
    boost::asio::post(io_, [self = shared_from_this(), generation, endpoint]() {
      if (generation != self->generation_ || self->closed_) return;
      self->connect(endpoint, true, self->startTime);
    });
    return;
  }
  std::vector<tcp::endpoint> overridden;
  // Overridden names skip the resolver but still pass through onResolved(), so an empty list and
  // restricted addresses are handled as for a real look-up. The handler tests only the generation,
  // because onResolved() tests closed_ itself.
  if (overriddenEndpoints(connectHost_, connectPort, overridden)) {
    boost::asio::post(io_, [self = shared_from_this(), generation, endpoints = std::move(overridden)]() {
      if (generation != self->generation_) return;
      self->onResolved(boost::system::error_code(), endpoints);
    });
    return;
  }
  // Only IPv4 addresses are asked for. AI_ADDRCONFIG doesn't count loopback as a configured
  // address, so with it a machine that has no other network could fail to resolve a loopback name;
  // the flag is dropped for those.
  common::NameResolver::Query query{connectHost_, connectPort_, AF_INET, SOCK_STREAM,
                                    common::isLoopbackName(connectHost_) ? 0 : AI_ADDRCONFIG};
  query.engineService = engineService;
  // Stays set until the answer arrives or close() runs. lookupTimeout() and logSummary() use it to
  // tell a hanging look-up from a slow server.
  lookingUp_ = true;
  resolver_.resolve(std::move(query),
                    [self = shared_from_this(), generation](const boost::system::error_code& resolveError,
                                                            const std::vector<tcp::endpoint>& endpoints) {
                      if (generation != self->generation_) return;
                      self->onResolved(resolveError, endpoints);
                    });
}

// Ends a run before any connection is made. Finishing is posted, so the listener hears of it after
// start() returns, and not at all if the task is closed or restarted first. success is still false
// from start(), so finish() can't follow a redirect.
void HttpDownloader::refuse(const char* reason) {
  failure = reason;
  TASK_LOG(error, "core::supernode::HttpDownloader(%d)::[%s]Refused url(%s): %s, nothing sent", __LINE__,
             tag.c_str(), printable(url).c_str(), reason);
  const uint64_t generation = generation_;
  boost::asio::post(io_, [self = shared_from_this(), generation]() {
    if (generation != self->generation_ || self->closed_) return;
    self->finish();
  });
}

void HttpDownloader::onResolved(const boost::system::error_code& error, const std::vector<tcp::endpoint>& endpoints) {
  if (closed_) {
    if (verbose) {
      TASK_LOG(trace, "core::supernode::HttpDownloader(%d)::[%s]Resolved but task closed, url(%s)", __LINE__,
                 tag.c_str(), url.c_str());
    }
    return;
  }
  lookingUp_ = false;
  resolveDuration = since(startTime);
  boost::system::error_code problem = error;
  // An empty list without an error is made a failure here, because the choice below dereferences
  // an iterator and needs at least one element.
  if (!problem && endpoints.empty()) problem = boost::asio::error::host_not_found;
  if (problem) {
    failure = common::lookupFailureText(printable(connectHost_), problem);
    TASK_LOG(error, "core::supernode::HttpDownloader(%d)::[%s]Resolve domain failed, host(%s), url(%s) (%u:%s)",
               __LINE__, tag.c_str(), host.c_str(), url.c_str(), static_cast<unsigned>(problem.value()),
               failure.c_str());
    finish();
    return;
  }
  // Where restricted addresses are refused, the first address that is not
  // one; connect() refuses a restricted one when nothing else is left.
  auto chosen = endpoints.begin();
  // With a proxy the endpoints are the proxy's own, so the restriction isn't applied to them.
  if (refuseRestrictedAddresses && !usingProxy) {
    const auto allowed = std::find_if(endpoints.begin(), endpoints.end(), [](const tcp::endpoint& endpoint) {
      return !isRestrictedAddress(endpoint.address());
    });
    if (allowed != endpoints.end()) chosen = allowed;
  }
  // The connect clock starts only now, so look-up time and connect time don't overlap.
  connect(*chosen, false, common::getTimeMicros());
}

// The first hop records whether the chain began at a restricted address and always passes; later
// hops are measured against that record. Public to restricted is refused, restricted to restricted
// is allowed, and restricted to public to restricted is allowed too, since only the first hop
// counts.
bool HttpDownloader::redirectAllowed(const tcp::endpoint& endpoint) {
  const bool restricted = isRestrictedAddress(endpoint.address());
  if (redirectCount == 0) {
    chainStartedLocal_ = restricted;
    return true;
  }
  return !restricted || chainStartedLocal_;
}

// Applies both address rules before a socket exists, then dials. A failure here calls finish()
// directly, so the function must be reached from a callback and not from start(). The direct flag
// affects only the log text.
void HttpDownloader::connect(const tcp::endpoint& endpoint, bool direct, int64_t connectStart) {
  connectStartTime = connectStart;
  endpoint_ = endpoint;
  serverAddress = common::format(endpoint.address().is_v6() ? "[%s]:%u" : "%s:%u",
                                 endpoint.address().to_string().c_str(), unsigned{endpoint.port()});
  if (!usingProxy && refuseRestrictedAddresses && isRestrictedAddress(endpoint.address())) {
    TASK_LOG(error,
             "core::supernode::HttpDownloader(%d)::[%s]Connect to local address(%s) of host(%s) refused, url(%s)",
             __LINE__, tag.c_str(), serverAddress.c_str(), printable(connectHost_).c_str(), printable(url).c_str());
    failure = "local address " + serverAddress + " of host " + printable(connectHost_) + " refused";
    // Callers take serverAddress as the place an answer came from; a refused
    // address gave none.
    serverAddress.clear();
    finish();
    return;
  }
  // This call is needed on the first hop too, although it returns true there: it stores the origin
  // that later hops are compared with.
  if (!usingProxy && !redirectAllowed(endpoint)) {
    TASK_LOG(error, "core::supernode::HttpDownloader(%d)::[%s]Redirect to local address(%s) refused, url(%s)",
               __LINE__, tag.c_str(), serverAddress.c_str(), url.c_str());
    failure = "redirect to local address " + serverAddress + " refused";
    serverAddress.clear();
    finish();
    return;
  }
  boost::system::error_code error;
  // Opened explicitly with the endpoint's own protocol, IPv4 or IPv6, so that a failure to get a
  // socket is reported apart from a failed connection.
  socket_.open(endpoint.protocol(), error);
  if (error) {
    TASK_LOG(error, "core::supernode::HttpDownloader(%d)::[%s]Open socket failed, host(%s), url(%s) (%u:%s)",
               __LINE__, tag.c_str(), host.c_str(), url.c_str(), static_cast<unsigned>(error.value()),
               error.message().c_str());
    failure = "no socket: " + error.message();
    finish();
    return;
  }
  if (verbose) {
    TASK_LOG(trace, "core::supernode::HttpDownloader(%d)::[%s]Resolved %s to address(%s) %s, url(%s), start connect ...",
               __LINE__, tag.c_str(), hostHeader.c_str(), serverAddress.c_str(), direct ? "direct" : "remote",
               url.c_str());
  }
  const uint64_t generation = generation_;
  socket_.async_connect(endpoint, [self = shared_from_this(), generation](const boost::system::error_code& connectError) {
    if (generation != self->generation_) return;
    self->onConnected(connectError);
  });
}

void HttpDownloader::onConnected(const boost::system::error_code& error) {
  if (closed_) return;
  connectDuration = since(connectStartTime);
  if (error) {
    TASK_LOG(error, "core::supernode::HttpDownloader(%d)::[%s]Connect to server failed, host(%s), url(%s) (%u:%s)",
               __LINE__, tag.c_str(), host.c_str(), url.c_str(), static_cast<unsigned>(error.value()),
               error.message().c_str());
    failure = error == boost::asio::error::connection_refused
                  ? "connection refused by " + serverAddress
                  : "connect to " + serverAddress + " failed: " + error.message();
    finish();
    return;
  }
  boost::system::error_code localError;
  const tcp::endpoint local = socket_.local_endpoint(localError);
  // Failing to read the local address doesn't end the run; localAddress just stays empty.
  if (!localError) localAddress = local.address().to_string();
  // Taken before the write starts, so responseDuration includes the time spent sending the
  // request.
  requestSentTime = common::getTimeMicros();
  // Held in a member because async_write() reads from this memory until its handler runs; a local
  // string would be gone by then. "close" asks the server to end the connection after the answer,
  // as each hop opens its own socket.
  requestText_ = common::format(
      "%s %s %s\r\nHost: %s\r\nAccept: */*\r\nUser-Agent: SuperNode Downloader/%s\r\nAccept-Encoding: "
      "%s\r\n%s: close\r\n",
      method.empty() ? "GET" : method.c_str(), requestTarget.empty() ? "/" : requestTarget.c_str(),
      requestVersion.empty() ? "HTTP/1.1" : requestVersion.c_str(), hostHeader.c_str(),
      Enviroment::versionText().c_str(), acceptEncoding ? "gzip,deflate" : "none", usingProxy ? "Proxy-Connection" : "Connection");
  for (const auto& [name, value] : requestHeaders) common::appendFormat(requestText_, "%s: %s\r\n", name.c_str(), value.c_str());
  if (!requestBody.empty()) {
    common::appendFormat(requestText_, "Content-Length: %d\r\n\r\n", static_cast<int>(requestBody.size()));
    // Appended rather than formatted, since "%s" would cut a body short at its first zero byte.
    requestText_ += requestBody;
  } else {
    requestText_ += "\r\n";
  }
  if (verbose) {
    TASK_LOG(trace, "core::supernode::HttpDownloader(%d)::[%s]Connected to ip(%s), url(%s)", __LINE__, tag.c_str(),
               serverAddress.c_str(), url.c_str());
    TASK_LOG(trace, "core::supernode::HttpDownloader(%d)::[%s]Send request: %s", __LINE__, tag.c_str(),
               requestText_.c_str());
  }
  const uint64_t generation = generation_;
  boost::asio::async_write(socket_, boost::asio::buffer(requestText_),
                           [self = shared_from_this(), generation](const boost::system::error_code& writeError, size_t) {
                             if (generation != self->generation_) return;
                             self->onWritten(writeError);
                           });
  // Reading starts alongside the write, so an answer or a disconnect that comes while a long body
  // is still being sent is noticed at once.
  beginRead();
}

// Success needs no further step, because onConnected() has already started the read. On failure
// finish() closes the socket, and the read's own handler then stops at its checks.
void HttpDownloader::onWritten(const boost::system::error_code& error) {
  if (closed_) return;
  lastActivityTime = common::getTimeMicros();
  if (error) {
    TASK_LOG(error, "core::supernode::HttpDownloader(%d)::Write failed to(%s), url(%s) (%u:%s)", __LINE__,
               serverAddress.c_str(), url.c_str(), static_cast<unsigned>(error.value()), error.message().c_str());
    failure = "write to " + serverAddress + " failed: " + error.message();
    finish();
  }
}

// Allows one read at a time, because each read fills the same readBuffer_. A call while one is
// pending does nothing.
void HttpDownloader::beginRead() {
  if (closed_ || !socket_.is_open() || readInProgress_) return;
  readInProgress_ = true;
  const uint64_t generation = generation_;
  socket_.async_read_some(boost::asio::buffer(readBuffer_),
                          [self = shared_from_this(), generation](const boost::system::error_code& error, size_t bytes) {
                            if (generation != self->generation_) return;
                            self->onRead(error, bytes);
                          });
}

void HttpDownloader::onRead(const boost::system::error_code& error, size_t bytes) {
  // Cleared before any return, or the next beginRead() would take the finished read for a pending
  // one.
  readInProgress_ = false;
  if (closed_) return;
  const int64_t now = common::getTimeMicros();
  lastActivityTime = now;
  // Set once per run, by the first read to complete, even if that read brought an error.
  if (responseDuration == -1) {
    responseDuration = std::max<int64_t>(0, now - requestSentTime);
    if (verbose) {
      TASK_LOG(trace, "core::supernode::HttpDownloader(%d)::[%s]Received first bytes response(%d bytes) from server, url(%s)",
                 __LINE__, tag.c_str(), static_cast<int>(bytes), url.c_str());
    }
  }
  if (error) {
    // End of stream is a success only if the parser accepts what it holds as a whole answer. No
    // last inflate step is needed: for an encoded body this read was started only after the
    // earlier bytes had been worked through.
    if (error == boost::asio::error::eof && parser_.finishAtEnd()) {
      success = true;
    } else {
      TASK_LOG(error,
                 "core::supernode::HttpDownloader(%d)::[%s]Read failed from(%s), content length(%d), chunked(%s), "
                 "url(%s) (%u:%s)",
                 __LINE__, tag.c_str(), serverAddress.c_str(), static_cast<int>(response.contentLength),
                 response.chunked ? "yes" : "no", url.c_str(), static_cast<unsigned>(error.value()),
                 error.message().c_str());
      failure = error == boost::asio::error::eof
                    ? serverAddress + " closed the connection before the answer was whole"
                    : "read from " + serverAddress + " failed: " + error.message();
    }
    finish();
    return;
  }

  // Measured from startTime, so look-up and connect time lower the speed. bytesReceived counts the
  // head and chunk framing too: 500000 bytes after 2000000 microseconds give 250000 bytes per
  // second. The test below avoids dividing by zero.
  transferDuration = std::max<int64_t>(0, now - startTime);
  bytesReceived += static_cast<int64_t>(bytes);
  if (transferDuration > 0) speed = bytesReceived * 1'000'000 / transferDuration;

  const uint64_t generation = generation_;
  bool refused = false;
  // The parser calls back while it is still working, so the callback only notes a refusal in a
  // local flag; finish() waits until feed() has returned. Returning false stops the parser. The
  // body is checked before the listener sees it.
  const HttpReplyParser::Feed fed = parser_.feed(readBuffer_, bytes, [this, generation, &refused]() {
    noteHead();
    if (!checkBody(response.body, bodyChecked_)) {
      refused = true;
      return false;
    }
    if (listener_ != nullptr) listener_->onHttpDownloadData(this);
    // The listener may have closed or restarted the task.
    return generation == generation_ && !closed_;
  });
  switch (fed) {
    case HttpReplyParser::Feed::kStopped:
      // Without a refusal, the stop means the listener closed or restarted the task. Its state may
      // then belong to a new run, so nothing here may touch it.
      if (refused) finish();
      return;
    case HttpReplyParser::Feed::kNeedMore:
      // The head can be complete before any body byte has arrived, so it is noted here as well as
      // in the callback.
      noteHead();
      // inflateArrived() starts the next read itself once it has caught up, which keeps the
      // server's data from piling up ahead of the inflater.
      if (encodedBody()) {
        inflateArrived(false);
        return;
      }
      beginRead();
      return;
    case HttpReplyParser::Feed::kComplete:
      noteHead();
      // Set before the last inflate steps; refuseBody() takes it back if the inflated text turns
      // out too large or is refused by the check.
      success = true;
      if (encodedBody()) {
        inflateArrived(true);
        return;
      }
      finish();
      return;
    case HttpReplyParser::Feed::kError:
      break;
  }
  const int length = static_cast<int>(parser_.errorLength());
  // Stands for errors with no branch of their own below; the others replace it with a precise
  // reason.
  failure = "unreadable or oversized answer from " + serverAddress;
  const HttpReplyParser::Error parseError = parser_.error();
  // The length as the head wrote it, cut to a size a line can show.
  std::string announced = printable(parser_.contentLengthText().substr(0, kShownLengthBytes));
  if (parser_.contentLengthText().size() > kShownLengthBytes) announced += "...";
  // Size, head and framing refusals go into separate fields, so a caller can tell them apart
  // without reading the failure text. With a limit of 1000 and an announced length of 5000,
  // bodyRefusal reads "Content-Length 5000, more than 1000 bytes".
  if (parseError == HttpReplyParser::Error::kChunkTooLarge || parseError == HttpReplyParser::Error::kEofBodyTooLarge ||
      parseError == HttpReplyParser::Error::kBodyTooLarge) {
    bodyRefusal = common::format("more than %zu bytes", maxBodyLength);
    if (!parser_.contentLengthText().empty()) bodyRefusal = "Content-Length " + announced + ", " + bodyRefusal;
    failure = "answer from " + serverAddress + " refused: " + bodyRefusal;
  } else if (parseError == HttpReplyParser::Error::kHeadTooLarge) {
    headRefusal = common::format("a head longer than %zu bytes", kHttpMaxHeadLength);
    failure = "answer from " + serverAddress + " refused: " + headRefusal;
  } else if (parseError == HttpReplyParser::Error::kBadContentLength) {
    framingRefusal = "a Content-Length that is not a number (" + announced + ")";
    failure = "answer from " + serverAddress + " refused: " + framingRefusal;
  } else if (parseError == HttpReplyParser::Error::kChunkLineTooLong) {
    framingRefusal = common::format("a chunk line longer than %zu bytes", kHttpMaxChunkLineLength);
    failure = "answer from " + serverAddress + " refused: " + framingRefusal;
  }
  // Chooses the log line only; the failure texts are settled above. An answer without a readable
  // first line is logged at info, the other errors at error level.
  switch (parser_.error()) {
    case HttpReplyParser::Error::kInputTooLarge:
      TASK_LOG(error, "core::supernode::HttpDownloader(%d)::[%s]Read invalid data length(%d/%d) from(%s)", __LINE__,
                 tag.c_str(), length, static_cast<int>(kHttpMaxInputLength), serverAddress.c_str());
      break;
    case HttpReplyParser::Error::kHeadTooLarge:
      TASK_LOG(error, "core::supernode::HttpDownloader(%d)::[%s]Read invalid shakehand header length(%d/%d) from(%s)",
                 __LINE__, tag.c_str(), length, static_cast<int>(kHttpMaxHeadLength), url.c_str());
      break;
    case HttpReplyParser::Error::kNoLine:
      TASK_LOG(info, "core::supernode::HttpDownloader(%d)::[%s]Invalid query size(%d) from(%s)", __LINE__,
                 tag.c_str(), static_cast<int>(parser_.headLength()), serverAddress.c_str());
      break;
    case HttpReplyParser::Error::kFirstLineError:
      TASK_LOG(info, "core::supernode::HttpDownloader(%d)::[%s]Invalid query size(%d) from(%s), first line error",
                 __LINE__, tag.c_str(), static_cast<int>(parser_.headLength()), serverAddress.c_str());
      break;
    case HttpReplyParser::Error::kChunkTooLarge:
      TASK_LOG(error, "core::supernode::HttpDownloader(%d)::[%s]Too large chunked content data length(%d/%d) from(%s)",
                 __LINE__, tag.c_str(), length, static_cast<int>(maxBodyLength), url.c_str());
      break;
    case HttpReplyParser::Error::kEofBodyTooLarge:
      TASK_LOG(error, "core::supernode::HttpDownloader(%d)::[%s]Too large eof content data length(%d/%d) from(%s)",
                 __LINE__, tag.c_str(), length, static_cast<int>(maxBodyLength), url.c_str());
      break;
    case HttpReplyParser::Error::kBodyTooLarge:
      TASK_LOG(error, "core::supernode::HttpDownloader(%d)::[%s]Too large content data length(%d/%d) from(%s)",
                 __LINE__, tag.c_str(), length, static_cast<int>(maxBodyLength), url.c_str());
      break;
    case HttpReplyParser::Error::kBadContentLength:
      TASK_LOG(error, "core::supernode::HttpDownloader(%d)::[%s]Invalid content length(%s) from(%s), url(%s)",
               __LINE__, tag.c_str(), announced.c_str(), serverAddress.c_str(), printable(url).c_str());
      break;
    case HttpReplyParser::Error::kChunkLineTooLong:
      TASK_LOG(error, "core::supernode::HttpDownloader(%d)::[%s]Too long chunk line(%d/%d) from(%s), url(%s)", __LINE__,
               tag.c_str(), length, static_cast<int>(kHttpMaxChunkLineLength), serverAddress.c_str(),
               printable(url).c_str());
      break;
    case HttpReplyParser::Error::kNone:
      break;
  }
  finish();
}

// Records the head's arrival once per run, with headReceivedTime itself as the marker; start()
// sets it back to zero. Later calls return at once, so it can be called after each step of
// parsing.
void HttpDownloader::noteHead() {
  if (headReceivedTime != 0 || !parser_.headReceived()) return;
  headReceivedTime = common::getTimeMicros();
  if (verbose) {
    const std::string head(parser_.headText());
    TASK_LOG(trace, "core::supernode::HttpDownloader(%d)::[%s]Server(%s) response headers: %s", __LINE__, tag.c_str(),
               serverAddress.c_str(), head.c_str());
  }
}

// Shows bodyCheck only the bytes it hasn't seen. With checked at 4096 and a body of 6000, it gets
// the last 1904 and checked becomes 6000. Raw and inflated text each have their own counter.
// Something split over two arrivals reaches the check in two pieces. On false, the caller still
// has to call finish().
bool HttpDownloader::checkBody(const std::string& body, size_t& checked) {
  if (!bodyCheck || checked >= body.size()) return true;
  const std::string_view fresh = std::string_view(body).substr(checked);
  checked = body.size();
  const std::string refusal = bodyCheck(fresh);
  if (refusal.empty()) return true;
  refuseBody(refusal);
  return false;
}

// An empty body is left out, because an answer may name an encoding and carry nothing, as a reply
// to HEAD does.
bool HttpDownloader::encodedBody() const {
  return parser_.headReceived() && !response.contentEncoding.empty() && !response.body.empty();
}

// Inflates a bounded step and then decides what comes next: refuse and finish, post another step,
// read more, or finish when whole says the last byte has arrived. The inflated text passes the
// same bodyCheck as the raw text did.
void HttpDownloader::inflateArrived(bool whole) {
  // Made on the first encoded bytes and kept over later reads, since a compressed stream can't be
  // resumed without its state. Any encoding other than "gzip" takes the second form. maxBodyLength
  // bounds the output, as a small body can inflate to a very large one.
  if (!inflater_) inflater_ = std::make_unique<Inflater>(response.contentEncoding == "gzip", maxBodyLength);
  const Inflater::Step step = inflater_->inflate(response.body, inflated_, kInflateStepBytes);
  if (step == Inflater::Step::kFailed && inflater_->status() == kDecompressTooLarge) {
    // Inflated, the body passes its bound: refused like a plain one, and
    // nothing more is read or inflated.
    refuseBody(common::format("more than %zu bytes", maxBodyLength));
    finish();
    return;
  }
  if (!checkBody(inflated_, inflatedChecked_)) {
    finish();
    return;
  }
  if (step == Inflater::Step::kMore) {
    // The loop's other work comes first; the socket waits meanwhile.
    const uint64_t generation = generation_;
    // The whole flag travels along, so the final step knows whether to finish or go back to the
    // socket. No read is pending in between, so response.body doesn't grow meanwhile.
    boost::asio::post(io_, [self = shared_from_this(), generation, whole]() {
      if (generation != self->generation_ || self->closed_) return;
      self->inflateArrived(whole);
    });
    return;
  }
  // A stream that failed is kept as it came, and delivered so.
  if (whole) {
    finish();
  } else {
    beginRead();
  }
}

// Marks the run as failed but leaves finish() to the caller, since checkBody() may call this from
// inside the parser's callback. Clearing success also keeps finish() from following a redirect.
void HttpDownloader::refuseBody(const std::string& refusal) {
  success = false;
  bodyRefusal = refusal;
  failure = "answer from " + serverAddress + " refused: " + refusal;
  TASK_LOG(error, "core::supernode::HttpDownloader(%d)::[%s]Refused answer from(%s), %s, %zu byte(s) read, url(%s)",
           __LINE__, tag.c_str(), serverAddress.c_str(), refusal.c_str(), response.body.size(), printable(url).c_str());
}

// Ends a hop in a fixed order: redirect, settle the body, log, close, tell the listener.
void HttpDownloader::finish() {
  // Keeps the object alive to the end of this function, even if the listener drops the last
  // outside reference.
  const std::shared_ptr<HttpDownloader> self = shared_from_this();
  totalDuration = since(startTime);
  // Only 302 and 303 are followed. Once the limit is reached, or when no location is given, the
  // redirect answer itself is delivered as the result.
  if (success && autoRedirect && (response.statusCode == 302 || response.statusCode == 303) &&
      redirectCount < kMaxRedirects) {
    const auto location = response.headers.find("location");
    if (location != response.headers.end() && !location->second.empty()) {
      ++redirectCount;
      // Made relative to the current url and held in a string of its own, because start()
      // overwrites url and resets the parser that fills response.
      const std::string next = common::resolveUrl(location->second, url);
      TASK_LOG(trace, "core::supernode::HttpDownloader(%d)::[%s]Download auto redirect, url(%s) to(%s), redirect %d times",
                 __LINE__, tag.c_str(), url.c_str(), printable(next).c_str(), redirectCount);
      start(next, true);
      // The listener isn't told about this hop, and no summary is logged for it; both happen for
      // the last hop only.
      return;
    }
  }
  if (inflater_) {
    // The body was inflated as it arrived, up to its end when it went well.
    if (!bodyRefusal.empty()) {
      // Refused while it was inflated: neither form is kept.
      std::string().swap(response.body);
    } else if (success && inflater_->ended()) {
      // The body becomes the plain text here, while contentEncoding still names the encoding it
      // arrived in.
      response.body.swap(inflated_);
    } else if (success) {
      // A stream that stopped short without an error has no failure status of its own, so
      // Z_BUF_ERROR, zlib's code for being unable to go on, is logged. The body stays encoded and
      // success stays true.
      const int32_t result = inflater_->failed() ? inflater_->status() : int32_t{Z_BUF_ERROR};
      TASK_LOG(error,
               "core::supernode::HttpDownloader(%d)::[%s]Decompress response data failed, result(%d), method(%s), "
               "data size(%lu)",
               __LINE__, tag.c_str(), result, response.contentEncoding.c_str(),
               static_cast<unsigned long>(response.body.size()));
    }
    std::string().swap(inflated_);
  }
  logSummary("");
  // Closed before the listener is told, so the listener may call start() from its callback without
  // this function closing the new run.
  close();
  if (listener_ != nullptr) listener_->onHttpDownloadCompleted(this);
}

// Returns an empty string unless a look-up is pending, so it has to be asked before close(). The
// wait counts from the start of the redirect chain and is cut to whole seconds: 5400000
// microseconds show as 5 s.
std::string HttpDownloader::lookupTimeout() const {
  if (!lookingUp_) return std::string();
  const int64_t waited = std::max<int64_t>(common::getTimeMicros() - chainStartTime_, 0);
  return common::format("name look-up of %s did not answer within %ld s", printable(connectHost_).c_str(),
                        static_cast<long>(waited / common::kMicrosPerSecond));
}

// Writes the closing summary; finish() passes an empty reason, and then success decides the
// outcome word. Durations of -1 show phases that were not reached.
void HttpDownloader::logSummary(const std::string& reason) {
  std::string outcome = !reason.empty() ? reason : (success ? "OK" : "FAILED");
  // Besides the log text this sets failure, and it works only while lookingUp_ is set, so a
  // timeout must be logged before close().
  if (reason == "timeout" && lookingUp_) {
    failure = lookupTimeout();
    outcome += ": " + failure;
  }
  // An exchange that went well, or one its caller gave up, is routine: the
  // failures are what the default level shows.
  const bool routine = (reason.empty() && success && response.statusCode < 400) || reason == "cancel";
  // The level is picked at run time, which TASK_LOG can't do, so the masking is repeated here.
  const auto emit = [&](const std::string& line) {
    if (::core::common::Log* log = ::core::common::Log::instance()) {
      const std::string text = masked(line);
      if (routine) {
        log->trace("%s", text.c_str());
      } else {
        log->info("%s", text.c_str());
      }
    }
  };
  const std::string shownUrl = printable(url);
  // The length is measured after escaping, where one control byte takes three characters. A longer
  // URL gets a line of its own, and the figures follow in a second line.
  if (shownUrl.size() <= kSummaryUrlLimit) {
    // The first data figure is the body as it is now held, after finish() has inflated it, and the
    // second is the announced length. 1200 bytes that inflate to 5000 show as "5000/1200".
    emit(common::format(
               "core::supernode::HttpDownloader(%d)::[%s]Download %s, url(%s), server(%s), name(%s), response code(%d), "
               "version(%s), details(%s), data(%d/%d Bytes), transfer(%s), encoding(%s), resolved time(%ld ms), "
               "connected time(%ld ms), responsed time(%ld ms), total used time(%ld ms), transfered time(%ld ms), "
               "speed(%ld Byte/s), bytes(%ld)",
               __LINE__, tag.c_str(), outcome.c_str(), shownUrl.c_str(), serverAddress.c_str(),
               response.serverName.c_str(),
               response.statusCode, response.version.c_str(), response.statusText.c_str(),
               static_cast<int>(response.body.size()), response.contentLength, response.chunked ? "chunked" : "normal",
               response.contentEncoding.c_str(), millis(resolveDuration), millis(connectDuration),
               millis(responseDuration), millis(totalDuration), millis(transferDuration), static_cast<long>(speed),
               static_cast<long>(bytesReceived)));
    return;
  }
  emit(common::format("core::supernode::HttpDownloader(%d)::[%s]Download %s, url(%s)", __LINE__, tag.c_str(),
                      outcome.c_str(), shownUrl.c_str()));
  emit(common::format(
             "core::supernode::HttpDownloader(%d)::[%s]Response server(%s), name(%s), response code(%d), version(%s), "
             "details(%s), data(%d/%d Bytes), transfer(%s), encoding(%s), resolved time(%ld ms), connected time(%ld "
             "ms), responsed time(%ld ms), total used time(%ld ms), transfered time(%ld ms), speed(%ld Byte/s), "
             "bytes(%ld)",
             __LINE__, tag.c_str(), serverAddress.c_str(), response.serverName.c_str(), response.statusCode,
             response.version.c_str(), response.statusText.c_str(), static_cast<int>(response.body.size()),
             response.contentLength, response.chunked ? "chunked" : "normal", response.contentEncoding.c_str(),
             millis(resolveDuration), millis(connectDuration), millis(responseDuration), millis(totalDuration),
             millis(transferDuration), static_cast<long>(speed), static_cast<long>(bytesReceived)));
}

}  // namespace core::supernode
