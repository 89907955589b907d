#include "engine/core/supernode/http_connection.h"

#include <linux/sockios.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <ctime>
#include <limits>
#include <string_view>

#include "engine/core/common/clock.h"
#include "engine/core/common/log.h"
#include "engine/core/common/text.h"
#include "engine/core/supernode/compression.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/http_server.h"

namespace core::supernode {
namespace {

constexpr const char* kAnyOriginLine = "Access-Control-Allow-Origin: *\r\n";
// Room for a usual response head, so building one allocates once.
constexpr size_t kHeadReserve = 320;

void appendDecimal(std::string& out, uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// The "Date" text of now, made again only when the second changes.
const std::string& httpDateNow() {
  thread_local time_t cachedSecond = -1;
  thread_local std::string cachedText;
  const auto second = static_cast<time_t>(common::getTimeMicros() / 1000000);
  if (second != cachedSecond) {
    cachedText = common::formatHttpDate(second, true);
    cachedSecond = second;
  }
  return cachedText;
}

// sendfile has no MSG_NOSIGNAL: writing to a peer that went away raises
// SIGPIPE, which ends a process that did not choose to ignore it. The guard
// holds the signal back on this thread while it lives and takes away the one
// a broken pipe raised, so the failure comes back as EPIPE only.
class PipeSignalGuard {
 public:
  PipeSignalGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    pendingBefore_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &previous_) == 0;
  }
  ~PipeSignalGuard() {
    if (!blocked_) return;
    if (broken_ && !pendingBefore_) {
      const timespec none{};
      while (sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  PipeSignalGuard(const PipeSignalGuard&) = delete;
  PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;
  void brokenPipe() { broken_ = true; }

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool pendingBefore_ = false;
  bool blocked_ = false;
  bool broken_ = false;
};

}  // namespace

HttpConnection::OwnedFile& HttpConnection::OwnedFile::operator=(OwnedFile&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void HttpConnection::OwnedFile::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

HttpConnection::HttpConnection(HttpServer* server, boost::asio::io_context& io)
    : server_(server), socket_(io) {
  lastActivity = common::getTimeMicros();
}

HttpConnection::~HttpConnection() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void HttpConnection::start() {
  boost::system::error_code ignored;
  start(socket_.remote_endpoint(ignored));
}

void HttpConnection::start(const boost::asio::ip::tcp::endpoint& remote) {
  closed_ = false;
  carriesSession = false;
  sessionPlays = false;
  queuedBytes_ = 0;
  sharedQueuedBytes_ = 0;
  quiet_ = false;
  readInProgress_ = false;
  refusing_ = false;
  heldBytes_ = false;
  noDelay_ = false;
  writeCalls_ = 0;
  bytesWritten_ = 0;
  acknowledgedSeen_ = 0;
  sendWaitSince = 0;
  longAnswer = false;
  pendingRequests_ = 0;
  responsesSent_ = 0;
  begun_ = Begun::kNone;
  contentLength = 0;
  keepAlive_ = server_->keepAlive;
  maxRequests_ = static_cast<int32_t>(
      std::min<uint32_t>(server_->maxRequestsPerConnection, std::numeric_limits<int32_t>::max()));
  acceptedTime = lastActivity = headWaitSince = waitSince = common::getTimeMicros();

  peer = remote.address().to_string();
  peer += ':';
  appendDecimal(peer, remote.port());
  boost::system::error_code ignored;
  socket_.set_option(boost::asio::socket_base::keep_alive(true), ignored);
  beginRead();
}

void HttpConnection::close() {
  closed_ = true;
  begun_ = Begun::kNone;
  readInProgress_ = false;
  queuedBytes_ = 0;
  sharedQueuedBytes_ = 0;
  // Nothing queued can go out any more: its memory (and the files) go now,
  // not when the last holder of the connection lets go. A write waiting for
  // the socket ends on the close, and nothing else reads the items.
  std::vector<OutputPiece>().swap(writing_);
  std::vector<OutputPiece>().swap(nextOutput_);
  writeIndex_ = 0;
  boost::system::error_code ignored;
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  releaseFiles();
  if (closeHandler) {
    const std::function<void()> handler = std::move(closeHandler);
    closeHandler = nullptr;
    handler();
  }
}

void HttpConnection::abort() {
  boost::system::error_code ignored;
  socket_.set_option(boost::asio::socket_base::linger(true, 0), ignored);
  close();
}

uint64_t HttpConnection::unacknowledgedBytes() {
  int queued = 0;
  if (!socket_.is_open() || ::ioctl(socket_.native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<uint64_t>(queued);
}

void HttpConnection::updateSendWait(int64_t now) {
  const bool queuedHere = writeInProgress_ || !writing_.empty() || !nextOutput_.empty();
  // Everything written was acknowledged at the last look and nothing is
  // queued: nothing can wait (and the system need not be asked).
  if (closed_ || (!queuedHere && bytesWritten_ == acknowledgedSeen_)) {
    sendWaitSince = 0;
    return;
  }
  const uint64_t unacknowledged = std::min(bytesWritten_, unacknowledgedBytes());
  const uint64_t acknowledged = bytesWritten_ - unacknowledged;
  if (!queuedHere && unacknowledged == 0)
    sendWaitSince = 0;
  else if (sendWaitSince == 0 || acknowledged != acknowledgedSeen_)
    sendWaitSince = now;
  acknowledgedSeen_ = acknowledged;
}

void HttpConnection::releaseFiles() {
  for (OutputPiece& piece : writing_) piece.file.reset();
  for (OutputPiece& piece : nextOutput_) piece.file.reset();
}

void HttpConnection::closeAndRemove() {
  const std::shared_ptr<HttpConnection> self = shared_from_this();
  close();
  if (server_ != nullptr) server_->removeConnection(this);
}

void HttpConnection::setKeepAlive(bool enable, int32_t maximumRequests) {
  keepAlive_ = enable;
  if (enable && maximumRequests > 0) maxRequests_ = maximumRequests;
}

void HttpConnection::beginRead() {
  if (closed_ || !socket_.is_open() || readInProgress_) return;
  // A client sending ahead of its answers waits until they are written.
  if (!readyForNextRequest() && parser_.buffered() >= kReadAheadLimit) return;
  readInProgress_ = true;
  socket_.async_read_some(boost::asio::buffer(readBuffer_),
                          [self = shared_from_this()](const boost::system::error_code& error, size_t bytes) {
                            self->onRead(error, bytes);
                          });
}

void HttpConnection::onRead(const boost::system::error_code& error, size_t bytes) {
  readInProgress_ = false;
  if (closed_) return;
  if (error) {
    ENGINE_LOG(trace, "core::supernode::HttpConnection(%d)::[%s]Read failed from(%s), %d bytes inprogress (%u:%s)",
               __LINE__, server_->name.c_str(), peer.c_str(), static_cast<int>(parser_.buffered()),
               static_cast<unsigned>(error.value()), error.message().c_str());
    // The client finished sending: a pending answer can still be written.
    if (error == boost::asio::error::eof && pendingRequests_ > 0) return;
    closeAndRemove();
    return;
  }
  lastActivity = common::getTimeMicros();
  if (refusing_) {
    // A refused request was answered: drop what the client still sends (so
    // the answer is not lost to a reset) until it stops or sends too much.
    discarded_ += bytes;
    if (discarded_ > kLingerLimit) {
      closeAndRemove();
      return;
    }
    beginRead();
    return;
  }
  parser_.append(readBuffer_, bytes);
  if (processInput()) beginRead();
}

bool HttpConnection::processInput() {
  // Answers written at once while the input is handled leave what follows
  // them (reading on or closing) until every complete request at hand has
  // been handed over, as when their writes complete later.
  inputInProgress_ = true;
  const bool goOn = handleRequests();
  inputInProgress_ = false;
  updateHeadWait();
  if (outputEnded_) {
    outputEnded_ = false;
    afterOutput();
  }
  return goOn && !closed_;
}

bool HttpConnection::readyForNextRequest() const {
  return !closed_ && !refusing_ && pendingRequests_ == 0 && !writeInProgress_ && writing_.empty() &&
         (keepAlive_ || responsesSent_ == 0);
}

void HttpConnection::updateHeadWait() {
  if (!readyForNextRequest()) {
    headWaitSince = 0;
  } else if (parser_.buffered() == 0 && responsesSent_ > 0) {
    // Between requests of a kept-alive connection: the idle time-out holds.
    headWaitSince = 0;
  } else if (headWaitSince == 0) {
    headWaitSince = common::getTimeMicros();
  }
}

bool HttpConnection::handleRequests() {
  for (;;) {
    if (closed_) return false;
    if (!readyForNextRequest()) return true;
    const HttpRequestParser::Status status = parser_.next();
    switch (status) {
      case HttpRequestParser::Status::kNeedMore:
        return true;
      case HttpRequestParser::Status::kRequest: {
        HttpRequest& request = parser_.request();
        method = std::move(request.method);
        url = std::move(request.url);
        path = std::move(request.path);
        version = std::move(request.version);
        queryParams = std::move(request.queryParams);
        headers = std::move(request.headers);
        contentLength = request.contentLength;
        body = std::move(request.body);
        if (keepAlive_ && !request.keepAliveAsked) keepAlive_ = false;
        quiet_ = path == "/state/current";
        if (!quiet_) {
          ENGINE_LOG(trace,
                     "core::supernode::HttpConnection(%d)::[%s]Client(%s), query full url(%s), method(%s), %d params, "
                     "%d header(s), content-length %d bytes",
                     __LINE__, server_->name.c_str(), peer.c_str(), url.c_str(), method.c_str(),
                     static_cast<int>(queryParams.size()), static_cast<int>(headers.size()),
                     static_cast<int>(contentLength));
        }
        longAnswer = false;
        ++pendingRequests_;
        HttpConnectionListener* listener = server_->listener;
        const bool taken = listener != nullptr && listener->onRequest(this);
        if (closed_) return false;
        if (!taken) sendResponse(404, "Not Found", "", "404 - Page Not Found");
        contentLength = 0;
        body.clear();
        break;
      }
      case HttpRequestParser::Status::kInputTooLarge:
        ENGINE_LOG(info, "core::supernode::HttpConnection(%d)::[%s]Read invalid data length(%d/%d) from(%s)",
                   __LINE__, server_->name.c_str(), static_cast<int>(parser_.errorLength()),
                   static_cast<int>(kHttpMaxInputLength), peer.c_str());
        closeAndRemove();
        return false;
      case HttpRequestParser::Status::kHeadTooLarge:
        ENGINE_LOG(trace,
                   "core::supernode::HttpConnection(%d)::[%s]Read invalid shakehand header length(%d/%d) from(%s)",
                   __LINE__, server_->name.c_str(), static_cast<int>(parser_.errorLength()),
                   static_cast<int>(kHttpMaxHeadLength), peer.c_str());
        answerMalformed(431, "Request Header Fields Too Large", "431 - Request Header Fields Too Large");
        return !closed_;
      case HttpRequestParser::Status::kNoLine:
        ENGINE_LOG(info, "core::supernode::HttpConnection(%d)::[%s]Invalid query size(%d) from(%s)", __LINE__,
                   server_->name.c_str(), static_cast<int>(parser_.errorLength()), peer.c_str());
        closeAndRemove();
        return false;
      case HttpRequestParser::Status::kFirstLineError:
        ENGINE_LOG(info, "core::supernode::HttpConnection(%d)::[%s]Invalid query size(%d) from(%s), first line error",
                   __LINE__, server_->name.c_str(), static_cast<int>(parser_.errorLength()), peer.c_str());
        closeAndRemove();
        return false;
      case HttpRequestParser::Status::kBadContentLength:
        ENGINE_LOG(info, "core::supernode::HttpConnection(%d)::[%s]Client(%s), invalid content length(%s)", __LINE__,
                   server_->name.c_str(), peer.c_str(), parser_.badContentLength().c_str());
        answerMalformed(400, "Bad Request", "400 - Bad Request");
        return !closed_;
      case HttpRequestParser::Status::kBodyTooLarge:
        ENGINE_LOG(info,
                   "core::supernode::HttpConnection(%d)::[%s]Client(%s), content length(%s) over the limit of %d "
                   "bytes",
                   __LINE__, server_->name.c_str(), peer.c_str(), parser_.badContentLength().c_str(),
                   static_cast<int>(kHttpMaxRequestBodyLength));
        answerMalformed(413, "Payload Too Large", "413 - Payload Too Large");
        return !closed_;
    }
  }
}

void HttpConnection::answerMalformed(uint32_t statusCode, const char* statusText, const char* text) {
  // After a head over its bound, the request holds what could be read of it.
  HttpRequest& request = parser_.request();
  method = std::move(request.method);
  url = std::move(request.url);
  path = std::move(request.path);
  version = request.version.empty() ? std::string("HTTP/1.1") : std::move(request.version);
  queryParams = std::move(request.queryParams);
  headers = std::move(request.headers);
  contentLength = 0;
  body.clear();
  quiet_ = false;
  refusing_ = true;
  keepAlive_ = false;
  longAnswer = false;
  ++pendingRequests_;
  const bool savedCompression = compression;
  compression = false;
  Headers extra;
  const auto cseq = headers.find("cseq");
  if (version.find("RTSP") != std::string::npos && cseq != headers.end()) extra["CSeq"] = cseq->second;
  sendResponseWithHeaders(statusCode, statusText, "", text, extra);
  compression = savedCompression;
}

void HttpConnection::decideKeepAlive() {
  if (keepAlive_ && !(responsesSent_ + 1 < maxRequests_)) keepAlive_ = false;
}

void HttpConnection::finishRequest() {
  --pendingRequests_;
  ++responsesSent_;
  begun_ = Begun::kNone;
}

bool HttpConnection::canWriteHead(const char* writer) const {
  if (!canWrite()) return false;
  if (begun_ == Begun::kNone) return true;
  ENGINE_LOG(error, "core::supernode::HttpConnection(%d)::[%s]Client(%s), %s refused: the %s answer to %s has begun",
             __LINE__, server_->name.c_str(), peer.c_str(), writer, begun_ == Begun::kChunked ? "chunked" : "piece",
             path.c_str());
  return false;
}

bool HttpConnection::endBegunAnswer() {
  if (!canWrite() || begun_ == Begun::kNone) return false;
  if (begun_ == Begun::kChunked) return writeChunk(std::string());
  ENGINE_LOG(info, "core::supernode::HttpConnection(%d)::[%s]Client(%s), piece answer to %s cut short", __LINE__,
             server_->name.c_str(), peer.c_str(), path.c_str());
  close();
  return true;
}

std::string HttpConnection::headStart(uint32_t statusCode, const std::string& statusText, bool lastModified) const {
  const std::string& date = httpDateNow();
  std::string head;
  head.reserve(kHeadReserve);
  // Only a well-formed version is repeated: "NAME/d.d" with an upper-case
  // name (HTTP, RTSP); anything else could break the status line.
  const bool wellFormed = version.size() >= 5 && version.size() <= 16 && version[version.size() - 2] == '.' &&
                          std::isdigit(static_cast<unsigned char>(version.back())) &&
                          std::isdigit(static_cast<unsigned char>(version[version.size() - 3])) &&
                          version[version.size() - 4] == '/' &&
                          std::all_of(version.begin(), version.end() - 4, [](char c) { return c >= 'A' && c <= 'Z'; });
  head += wellFormed ? std::string_view(version) : std::string_view("HTTP/1.1");
  head += ' ';
  appendDecimal(head, statusCode);
  head += ' ';
  head += statusText;
  head += "\r\n";
  head += server_->serverLine();
  head += "Date: ";
  head += date;
  head += "\r\n";
  if (lastModified) {
    head += "Last-Modified: ";
    head += date;
    head += "\r\n";
  }
  head += keepAlive_ ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  return head;
}

namespace {
// "Content-Length: <length>\r\nContent-Type: <type or text/plain>\r\n".
void appendLengthAndType(std::string& head, uint64_t length, const std::string& contentType) {
  head += "Content-Length: ";
  appendDecimal(head, length);
  head += "\r\nContent-Type: ";
  head += contentType.empty() ? std::string_view("text/plain") : std::string_view(contentType);
  head += "\r\n";
}

// One "name: value" line per extra header, in key order; a line that would
// break the head (control bytes) is left out.
void appendExtraHeaderLines(std::string& head, const HttpConnection::Headers& extraHeaders,
                            const std::string& serverName, const std::string& peer) {
  for (const auto& [key, value] : extraHeaders) {
    if (key.empty() || hasControlBytes(key) || hasControlBytes(value, true)) {
      ENGINE_LOG(error, "core::supernode::HttpConnection(%d)::[%s]Client(%s), header line with control bytes left out",
                 __LINE__, serverName.c_str(), peer.c_str());
      continue;
    }
    head += key;
    head += ": ";
    head += value;
    head += "\r\n";
  }
}

}  // namespace

bool HttpConnection::sendResponseWithHeaders(uint32_t statusCode, const std::string& statusText,
                                             const std::string& contentType, std::string body,
                                             const Headers& extraHeaders) {
  return sendWhole(statusCode, statusText, contentType, std::move(body), nullptr, extraHeaders);
}

bool HttpConnection::sendResponseWithHeaders(uint32_t statusCode, const std::string& statusText,
                                             const std::string& contentType, SharedBody body,
                                             const Headers& extraHeaders) {
  if (!body) return sendWhole(statusCode, statusText, contentType, std::string(), nullptr, extraHeaders);
  return sendWhole(statusCode, statusText, contentType, std::string(), std::move(body), extraHeaders);
}

bool HttpConnection::sendResponse(uint32_t statusCode, const std::string& statusText, const std::string& contentType,
                                  std::string body) {
  return sendWhole(statusCode, statusText, contentType, std::move(body), nullptr, Headers());
}

bool HttpConnection::sendResponse(uint32_t statusCode, const std::string& statusText, const std::string& contentType,
                                  SharedBody body) {
  return sendResponseWithHeaders(statusCode, statusText, contentType, std::move(body), Headers());
}

std::string HttpConnection::compressionFor(const std::string& contentType, size_t length) const {
  const auto acceptEncoding = headers.find("accept-encoding");
  if (!compression || contentType == "application/octet-stream" || acceptEncoding == headers.end() ||
      length <= kCompressionThreshold)
    return std::string();
  const std::string accepted = common::toLowerCopy(acceptEncoding->second);
  if (accepted.find("deflate") != std::string::npos) return "deflate";
  if (accepted.find("gzip") != std::string::npos) return "gzip";
  return std::string();
}

std::string HttpConnection::wholeHead(uint32_t statusCode, const std::string& statusText,
                                      const std::string& contentType, uint64_t length, const std::string& encoding,
                                      const Headers& extraHeaders) const {
  std::string head = headStart(statusCode, statusText, false);
  appendLengthAndType(head, length, contentType);
  if (!encoding.empty()) {
    head += "Content-Encoding: ";
    head += encoding;
    head += "\r\n";
  }
  appendExtraHeaderLines(head, extraHeaders, server_->name, peer);
  if (allowAnyOrigin) head += kAnyOriginLine;
  head += "\r\n";
  return head;
}

bool HttpConnection::sendWhole(uint32_t statusCode, const std::string& statusText, const std::string& contentType,
                               std::string owned, SharedBody shared, const Headers& extraHeaders) {
  if (!canWriteHead("response")) return false;
  decideKeepAlive();
  finishRequest();
  lastActivity = common::getTimeMicros();
  const std::string& body = shared ? *shared : owned;
  if (!quiet_) {
    ENGINE_LOG(trace,
               "core::supernode::HttpConnection(%d)::[%s]Client(%s), send response, code(%d), details(%s), type(%s), "
               "connection(%s), data(%d bytes)",
               __LINE__, server_->name.c_str(), peer.c_str(), static_cast<int>(statusCode), statusText.c_str(),
               contentType.c_str(), keepAlive_ ? "keep-alive" : "close", static_cast<int>(body.size()));
  }

  std::string encoding = compressionFor(contentType, body.size());
  if (!encoding.empty()) {
    std::string packed;
    if (compressData(body.data(), body.size(), packed, 9, encoding == "gzip") == 0) {
      owned.swap(packed);
      shared.reset();
    } else {
      encoding.clear();
    }
  }
  const size_t length = shared ? shared->size() : owned.size();

  queue(wholeHead(statusCode, statusText, contentType, length, encoding, extraHeaders));
  if (headOnly()) {
  } else if (shared) {
    queue(std::move(shared));
  } else {
    queue(std::move(owned));
  }
  beginWrite();
  return true;
}

bool HttpConnection::sendFileResponse(uint32_t statusCode, const std::string& statusText,
                                      const std::string& contentType, int fd, uint64_t offset, uint64_t length,
                                      const Headers& extraHeaders) {
  OwnedFile file(fd);
  if (!canWriteHead("file response") || file.get() < 0) return false;
  if (!compressionFor(contentType, static_cast<size_t>(length)).empty()) {
    // A compressed body needs its bytes in memory.
    std::string bytes(static_cast<size_t>(length), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::pread(file.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int number = n < 0 ? errno : 0;
        ENGINE_LOG(error,
                   "core::supernode::HttpConnection(%d)::[%s]Client(%s), read file body failed at %lu/%lu bytes "
                   "(%d:%s)",
                   __LINE__, server_->name.c_str(), peer.c_str(), static_cast<unsigned long>(got),
                   static_cast<unsigned long>(length), number, number != 0 ? std::strerror(number) : "end of file");
        return false;
      }
      got += static_cast<size_t>(n);
    }
    return sendWhole(statusCode, statusText, contentType, std::move(bytes), nullptr, extraHeaders);
  }

  decideKeepAlive();
  finishRequest();
  lastActivity = common::getTimeMicros();
  if (!quiet_) {
    ENGINE_LOG(trace,
               "core::supernode::HttpConnection(%d)::[%s]Client(%s), send response, code(%d), details(%s), type(%s), "
               "connection(%s), data(%d bytes)",
               __LINE__, server_->name.c_str(), peer.c_str(), static_cast<int>(statusCode), statusText.c_str(),
               contentType.c_str(), keepAlive_ ? "keep-alive" : "close",
               static_cast<int>(std::min<uint64_t>(length, INT32_MAX)));
  }
  queue(wholeHead(statusCode, statusText, contentType, length, std::string(), extraHeaders));
  if (!headOnly()) queueFile(file.release(), offset, length);
  beginWrite();
  return true;
}

bool HttpConnection::sendRedirect(uint32_t statusCode, const std::string& statusText, const std::string& contentType,
                                  const std::string& location) {
  if (!canWriteHead("redirect")) return false;
  decideKeepAlive();
  finishRequest();
  lastActivity = common::getTimeMicros();
  const std::string target = percentEncodeControlBytes(location);
  ENGINE_LOG(trace,
             "core::supernode::HttpConnection(%d)::[%s]Client(%s), send redirect response, code(%d), details(%s), "
             "type(%s), connection(%s), redirect to(%s)",
             __LINE__, server_->name.c_str(), peer.c_str(), static_cast<int>(statusCode), statusText.c_str(),
             contentType.c_str(), keepAlive_ ? "keep-alive" : "close", target.c_str());
  std::string head = headStart(statusCode, statusText, true);
  appendLengthAndType(head, 0, contentType);
  if (allowAnyOrigin) head += kAnyOriginLine;
  head += "Location: ";
  head += target;
  head += "\r\n\r\n";
  queue(std::move(head));
  beginWrite();
  return true;
}

bool HttpConnection::sendPieceResponse(uint32_t statusCode, const std::string& statusText,
                                       const std::string& contentType, std::string firstPart, uint64_t totalLength,
                                       const Headers& extraHeaders) {
  if (!canWriteHead("piece response")) return false;
  decideKeepAlive();
  if (headOnly()) keepAlive_ = false;
  begun_ = Begun::kPieces;
  lastActivity = common::getTimeMicros();
  ENGINE_LOG(trace,
             "core::supernode::HttpConnection(%d)::[%s]Client(%s), send piece response, code(%d), details(%s), "
             "type(%s), connection(%s), data(%d/%d bytes)",
             __LINE__, server_->name.c_str(), peer.c_str(), static_cast<int>(statusCode), statusText.c_str(),
             contentType.c_str(), keepAlive_ ? "keep-alive" : "close", static_cast<int>(firstPart.size()),
             static_cast<int>(totalLength));
  std::string head = headStart(statusCode, statusText, true);
  appendLengthAndType(head, totalLength, contentType);
  if (allowAnyOrigin) head += kAnyOriginLine;
  appendExtraHeaderLines(head, extraHeaders, server_->name, peer);
  head += "\r\n";
  queue(std::move(head));
  if (headOnly()) {
    endHeadOnlyAnswer();
    return true;
  }
  queue(std::move(firstPart));
  beginWrite();
  return true;
}

void HttpConnection::endHeadOnlyAnswer() {
  finishRequest();
  beginWrite();
}

size_t HttpConnection::unreadBytes() {
  boost::system::error_code error;
  const size_t bytes = socket_.is_open() ? socket_.available(error) : 0;
  return error ? 0 : bytes;
}

void HttpConnection::closeUnavailable(int retryAfterSeconds) {
  if (closed_) return;
  keepAlive_ = false;
  constexpr std::string_view kText = "503 - Service Unavailable";
  std::string answer = headStart(503, "Service Unavailable", false);
  appendLengthAndType(answer, kText.size(), std::string());
  answer += "Retry-After: ";
  appendDecimal(answer, static_cast<uint64_t>(std::max(0, retryAfterSeconds)));
  answer += "\r\n\r\n";
  answer += kText;
  if (socket_.is_open()) {
    // A socket with no answer being written takes a few hundred bytes at
    // once; what it does not take is not waited for.
    const int fd = socket_.native_handle();
    ssize_t sent = -1;
    do {
      sent = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent > 0) bytesWritten_ += static_cast<uint64_t>(sent);
    ::shutdown(fd, SHUT_WR);
    // What the client sent and nobody read would turn the close into a
    // reset that can overtake the answer: it is dropped first, as far as it
    // is there.
    char sink[4096];
    for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
  }
  ENGINE_LOG(trace, "core::supernode::HttpConnection(%d)::[%s]Client(%s), answered 503, retry after %d s, closed",
             __LINE__, server_->name.c_str(), peer.c_str(), retryAfterSeconds);
  close();
}

bool HttpConnection::writeData(std::string data) {
  if (!canWrite()) return false;
  lastActivity = common::getTimeMicros();
  if (data.empty()) {
    finishRequest();
    // Nothing more to write: when the output is already out, go on as a
    // finished write would.
    if (!writeInProgress_) afterOutput();
    return true;
  }
  queue(std::move(data));
  beginWrite();
  return true;
}

bool HttpConnection::writeFile(int fd, uint64_t offset, uint64_t length) {
  OwnedFile file(fd);
  if (!canWrite() || file.get() < 0) return false;
  lastActivity = common::getTimeMicros();
  queueFile(file.release(), offset, length);
  beginWrite();
  return true;
}

bool HttpConnection::sendChunkedResponse(uint32_t statusCode, const std::string& statusText,
                                         const std::string& contentType, const std::string& firstChunk,
                                         const Headers& extraHeaders) {
  if (!canWriteHead("chunked response")) return false;
  decideKeepAlive();
  if (headOnly()) keepAlive_ = false;
  begun_ = Begun::kChunked;
  lastActivity = common::getTimeMicros();
  ENGINE_LOG(trace,
             "core::supernode::HttpConnection(%d)::[%s]Client(%s), send chunk response, code(%d), details(%s), "
             "type(%s), connection(%s), data(%d bytes)",
             __LINE__, server_->name.c_str(), peer.c_str(), static_cast<int>(statusCode), statusText.c_str(),
             contentType.c_str(), keepAlive_ ? "keep-alive" : "close", static_cast<int>(firstChunk.size()));
  std::string head = headStart(statusCode, statusText, true);
  head += "Transfer-Encoding: chunked\r\nContent-Type: ";
  head += contentType.empty() ? std::string_view("text/plain") : std::string_view(contentType);
  head += "\r\n";
  if (allowAnyOrigin) head += kAnyOriginLine;
  appendExtraHeaderLines(head, extraHeaders, server_->name, peer);
  head += "\r\n";
  queue(std::move(head));
  if (headOnly()) {
    endHeadOnlyAnswer();
    return true;
  }
  // An empty first chunk would be the last chunk: the stream has only begun.
  if (!firstChunk.empty()) return writeChunk(firstChunk);
  beginWrite();
  return true;
}

bool HttpConnection::writeChunk(const std::string& data) {
  if (!canWrite()) return false;
  lastActivity = common::getTimeMicros();
  if (data.empty()) {
    queue("0\r\n\r\n");
    finishRequest();
  } else {
    std::string chunk = common::format("%lX\r\n", static_cast<unsigned long>(data.size()));
    chunk.reserve(chunk.size() + data.size() + 2);
    chunk += data;
    chunk += "\r\n";
    queue(std::move(chunk));
  }
  beginWrite();
  return true;
}

bool HttpConnection::writeChunk(std::string_view head, const SharedBytes& body, std::string_view tail) {
  if (!canWrite()) return false;
  const size_t shared = body.holder ? body.size : 0;
  const size_t size = head.size() + shared + tail.size();
  if (size == 0) return true;
  lastActivity = common::getTimeMicros();
  std::string front = common::format("%lX\r\n", static_cast<unsigned long>(size));
  front.append(head.data(), head.size());
  queue(std::move(front));
  if (shared > 0) queue(body);
  std::string back(tail);
  back += "\r\n";
  queue(std::move(back));
  beginWrite();
  return true;
}

void HttpConnection::queue(std::string bytes) {
  if (bytes.empty()) return;
  std::vector<OutputPiece>& target = writeInProgress_ ? nextOutput_ : writing_;
  // No piece of the target has been written from yet (a write in progress
  // works on writing_, and queues to nextOutput_).
  if (bytes.size() <= kJoinedPartSize && !target.empty() && !target.back().isFile() && !target.back().isShared() &&
      target.back().owned.size() + bytes.size() <= kJoinedItemSize) {
    queuedBytes_ += bytes.size();
    target.back().owned += bytes;
    return;
  }
  OutputPiece piece;
  queuedBytes_ += bytes.size();
  piece.owned = std::move(bytes);
  target.push_back(std::move(piece));
}

void HttpConnection::queue(SharedBody bytes) {
  if (!bytes || bytes->empty()) return;
  const std::string& text = *bytes;
  queue(SharedBytes{std::move(bytes), text.data(), text.size()});
}

void HttpConnection::queue(SharedBytes bytes) {
  if (!bytes.holder || bytes.size == 0) return;
  OutputPiece piece;
  queuedBytes_ += bytes.size;
  sharedQueuedBytes_ += bytes.size;
  piece.shared = std::move(bytes);
  (writeInProgress_ ? nextOutput_ : writing_).push_back(std::move(piece));
}

void HttpConnection::queueFile(int fd, uint64_t offset, uint64_t length) {
  OwnedFile file(fd);
  if (file.get() < 0 || length == 0) return;
  OutputPiece piece;
  piece.file = std::move(file);
  piece.offset = offset;
  piece.remaining = length;
  (writeInProgress_ ? nextOutput_ : writing_).push_back(std::move(piece));
}

void HttpConnection::beginWrite() {
  if (writeInProgress_ || writing_.empty() || closed_) return;
  outputEnded_ = false;
  writeInProgress_ = true;
  writeIndex_ = 0;
  writeNext();
}

void HttpConnection::writeNext() {
  // Finishing the output may close the connection, and with it the server's
  // hold on it.
  const std::shared_ptr<HttpConnection> self = shared_from_this();
  boost::system::error_code error;
  // Writes must not block the event loop: a full socket answers EAGAIN.
  if (!socket_.native_non_blocking()) socket_.native_non_blocking(true, error);
  if (error) {
    failWrite(static_cast<unsigned>(error.value()), error.message());
    return;
  }
  while (writeIndex_ < writing_.size()) {
    const WriteStep step = writing_[writeIndex_].isFile() ? sendFilePart() : sendBytes();
    if (step == WriteStep::kFailed) return;
    if (step == WriteStep::kWait) {
      socket_.async_wait(boost::asio::socket_base::wait_write,
                         [self](const boost::system::error_code& waited) { self->onWritable(waited); });
      return;
    }
  }
  finishOutput();
}

bool HttpConnection::closesAfterOutput() const {
  return !keepAlive_ && pendingRequests_ == 0 && !refusing_ && nextOutput_.empty();
}

HttpConnection::WriteStep HttpConnection::sendBytes() {
  iovec vectors[kMaxGatheredItems];
  size_t count = 0;
  size_t offered = 0;
  size_t end = writeIndex_;
  for (; end < writing_.size() && !writing_[end].isFile() && count < kMaxGatheredItems && offered < kWriteChunkSize;
       ++end) {
    const OutputPiece& piece = writing_[end];
    const std::string_view bytes = piece.bytes();
    const size_t length = std::min<size_t>(bytes.size() - piece.offset, kWriteChunkSize - offered);
    vectors[count].iov_base = const_cast<char*>(bytes.data() + piece.offset);
    vectors[count].iov_len = length;
    ++count;
    offered += length;
  }
  // When a file body follows at once, or the connection closes right after
  // these bytes, the kernel may keep a last part-filled packet until the
  // body or the FIN joins it: head and body, or the answer and its FIN, go
  // out in one packet.
  const bool more = end < writing_.size() ? writing_[end].isFile() : closesAfterOutput();
  beforeWriteCall();
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = count;
  ssize_t sent = -1;
  do {
    sent = ::sendmsg(socket_.native_handle(), &message, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    const int number = errno;
    if (number == EAGAIN || number == EWOULDBLOCK) return socketFull();
    failWrite(static_cast<unsigned>(number), std::strerror(number));
    return WriteStep::kFailed;
  }
  heldBytes_ = more;
  bytesWritten_ += static_cast<uint64_t>(sent);
  lastActivity = common::getTimeMicros();
  queuedBytes_ -= std::min<uint64_t>(queuedBytes_, static_cast<uint64_t>(sent));
  size_t left = static_cast<size_t>(sent);
  while (left > 0) {
    OutputPiece& piece = writing_[writeIndex_];
    const size_t remaining = piece.bytes().size() - piece.offset;
    const size_t taken = std::min(left, remaining);
    if (piece.isShared()) sharedQueuedBytes_ -= std::min<uint64_t>(sharedQueuedBytes_, taken);
    if (left < remaining) {
      piece.offset += left;
      break;
    }
    left -= remaining;
    // A piece written lets go of its bytes at once, not with the rest of
    // the write (a slow client's write holds many).
    piece.shared = SharedBytes();
    std::string().swap(piece.owned);
    piece.offset = 0;
    ++writeIndex_;
  }
  // A short write: the socket is full.
  return static_cast<size_t>(sent) < offered ? socketFull() : WriteStep::kDone;
}

HttpConnection::WriteStep HttpConnection::sendFilePart() {
  OutputPiece& piece = writing_[writeIndex_];
  PipeSignalGuard guard;
  while (piece.remaining > 0) {
    off_t position = static_cast<off_t>(piece.offset);
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(piece.remaining, kWriteChunkSize));
    beforeWriteCall();
    const ssize_t sent = ::sendfile(socket_.native_handle(), piece.file.get(), &position, wanted);
    if (sent > 0) {
      piece.offset += static_cast<uint64_t>(sent);
      piece.remaining -= static_cast<uint64_t>(sent);
      bytesWritten_ += static_cast<uint64_t>(sent);
      heldBytes_ = false;
      lastActivity = common::getTimeMicros();
      continue;
    }
    const int number = sent < 0 ? errno : 0;
    if (number == EINTR) continue;
    if (number == EAGAIN || number == EWOULDBLOCK) return socketFull();
    if (number == EPIPE) guard.brokenPipe();
    if (number == 0) {
      // The file ended before the length the head announced.
      ENGINE_LOG(error,
                 "core::supernode::HttpConnection(%d)::[%s]Client(%s), file body ended %lu byte(s) short at "
                 "offset %lu",
                 __LINE__, server_->name.c_str(), peer.c_str(), static_cast<unsigned long>(piece.remaining),
                 static_cast<unsigned long>(piece.offset));
      failWrite(EIO, std::strerror(EIO));
    } else {
      failWrite(static_cast<unsigned>(number), std::strerror(number));
    }
    return WriteStep::kFailed;
  }
  piece.file.reset();
  ++writeIndex_;
  return WriteStep::kDone;
}

HttpConnection::WriteStep HttpConnection::socketFull() {
  updateSendWait(common::getTimeMicros());
  return WriteStep::kWait;
}

void HttpConnection::onWritable(const boost::system::error_code& error) {
  if (closed_) {
    writeInProgress_ = false;
    return;
  }
  if (error) {
    failWrite(static_cast<unsigned>(error.value()), error.message());
    return;
  }
  writeNext();
}

void HttpConnection::beforeWriteCall() {
  // The first write of a connection, and a file body right behind its held
  // head, find no small packet of ours unacknowledged, so nothing can wait
  // for an acknowledgement; every later write turns the wait off.
  if (!noDelay_ && writeCalls_ > 0 && !heldBytes_) setNoDelay();
  ++writeCalls_;
}

void HttpConnection::setNoDelay() {
  noDelay_ = true;
  boost::system::error_code ignored;
  socket_.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
}

void HttpConnection::releaseHeldBytes() {
  if (!heldBytes_) return;
  heldBytes_ = false;
  // Turning "no delay" on sends what waits at once.
  setNoDelay();
}

void HttpConnection::failWrite(unsigned code, const std::string& text) {
  writeInProgress_ = false;
  ENGINE_LOG(trace, "core::supernode::HttpConnection(%d)::[%s]Write failed to(%s) (%u:%s)", __LINE__,
             server_->name.c_str(), peer.c_str(), code, text.c_str());
  closeAndRemove();
}

void HttpConnection::finishOutput() {
  writeInProgress_ = false;
  writing_.clear();
  writeIndex_ = 0;
  writing_.swap(nextOutput_);
  if (!writing_.empty()) {
    beginWrite();
    return;
  }
  afterOutput();
}

void HttpConnection::afterOutput() {
  if (closed_) return;
  if (inputInProgress_) {
    outputEnded_ = true;
    return;
  }
  if (refusing_ && pendingRequests_ == 0) {
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    beginRead();
    return;
  }
  if (pendingRequests_ > 0) {
    // An answer is still on its way (pieces or chunks to come).
    releaseHeldBytes();
    beginRead();
  } else if (keepAlive_) {
    releaseHeldBytes();
    // The answer is complete: the wait for the next request starts here.
    waitSince = common::getTimeMicros();
    // Requests that arrived while the answer went out come next.
    if (processInput()) beginRead();
  } else {
    closeAndRemove();
  }
}

}  // namespace core::supernode
