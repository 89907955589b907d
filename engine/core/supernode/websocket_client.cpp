/*
 * Opens a WebSocket connection in steps on the io_context: resolve the host, connect, send the
 * HTTP upgrade, check its answer, then decode frames and hand whole messages to the listener.
 * connect and close raise generation_, and each asynchronous handler carries the value it started
 * with, so that a late one is known as stale. The handlers hold the client through
 * shared_from_this, so a shared_ptr must own it before connect. Failures of a connection meet in
 * fail, which closes the socket and tells the listener; close, called by the owner, tells it
 * nothing.
 */
#include "engine/core/supernode/websocket_client.h"

#include <algorithm>

#include "engine/core/common/clock.h"
#include "engine/core/common/encoding.h"
#include "engine/core/common/log.h"
#include "engine/core/common/name_resolver.h"
#include "engine/core/common/random.h"
#include "engine/core/common/text.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/json/writer.h"

namespace core::supernode {

namespace {

// Held at 0 or above should the clock step back: a negative duration means "not reached yet" to
// timeoutCause.
int64_t elapsedSince(int64_t start) { return std::max<int64_t>(0, common::getTimeMicros() - start); }

}  // namespace

WebSocketClient::WebSocketClient(boost::asio::io_context& io, WebSocketClientListener* listener)
    : listener(listener), io_(io), resolver_(io), socket_(io), openTimer_(io) {}

// Pending handlers share ownership of the client, so this runs once none of them holds it any
// more. The listener is not called.
WebSocketClient::~WebSocketClient() {
  closed = true;
  closeSocket();
}

// Clears what the previous connection left, unread input and unsent output included. The owner's
// settings, such as requestHeaders, origin and openTimeout, stay. The two durations start at -1,
// which timeoutCause reads as a step not finished.
void WebSocketClient::resetState() {
  closed = false;
  handshakeDone = false;
  reading = false;
  handshakeTime = 0;
  lastActiveTime = 0;
  readCount = 0;
  resolveDuration = -1;
  connectDuration = -1;
  remoteAddress.clear();
  responseProtocol.clear();
  statusCode = 0;
  reason.clear();
  responseHeaders.clear();
  acceptKey.clear();
  failure.clear();
  input_.clear();
  output_.clear();
  // The limits are handed over on each connect, so a change to maxPendingBytes or maxMessageLength
  // is picked up by the next connection.
  output_.setMaxPending(maxPendingBytes);
  decoder_.reset();
  decoder_.setMaxPayloadLength(maxMessageLength);
}

// Cancelling does not drop the handlers: asio still runs them later, and their check of the
// generation turns them away. Errors are ignored because the peer may already be gone.
void WebSocketClient::closeSocket() {
  boost::system::error_code ignored;
  resolver_.cancel();
  openTimer_.cancel();
  if (socket_.is_open()) {
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
}

// May be called on a client in use: the old socket is closed and its handlers become stale before
// the new state is set up. The listener is not told that the earlier connection ended.
void WebSocketClient::connect(const std::string& target) {
  closeSocket();
  ++generation_;
  resetState();

  url = target;
  common::parseUrl(url, scheme, host, port, directory, pathWithQuery, true);
  if (port != 0) {
    hostHeader = common::format("%s:%u", host.c_str(), unsigned{port});
  } else {
    port = scheme == "wss" ? 443 : 80;
    hostHeader = host;
  }
  // All stamps start at one moment; resolvedTime and connectedTime move on when their steps
  // succeed.
  startTime = resolvedTime = connectedTime = lastActiveTime = common::getTimeMicros();
  // A key drawn for the previous connection is not reused; one the owner
  // set since is kept.
  if (!generatedKey_.empty() && key == generatedKey_) key.clear();
  generatedKey_.clear();

  // The handlers take a copy, since the member has moved on by the time a stale one runs.
  const uint64_t generation = generation_;
  // One timer, in microseconds, covers resolving, connecting and the upgrade answer together. Zero
  // or less sets no limit.
  if (openTimeout > 0) {
    openTimer_.expires_after(std::chrono::microseconds(openTimeout));
    openTimer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& error) {
      self->onOpenTimeout(generation, error);
    });
  }
  if (scheme == "wss") {
    // No TLS is spoken here: sending the upgrade in plain text to a TLS
    // port could never work.
    ENGINE_LOG(error, "core::supernode::WebSocketClient(%d)::[%s]Refused url(%s), wss needs TLS, which is not supported",
               __LINE__, name.c_str(), url.c_str());
    // Posted, so that onWebSocketClose comes from the loop and not from inside connect. If the
    // owner closes or reconnects before it runs, the generation no longer matches and nothing is
    // reported.
    boost::asio::post(io_, [self = shared_from_this(), generation] { self->fail(generation, "wss needs TLS"); });
    return;
  }

  ENGINE_LOG(trace, "core::supernode::WebSocketClient(%d)::[%s]Start connect url(%s) ...", __LINE__, name.c_str(),
             url.c_str());
  resolver_.engineService = engineService;
  resolver_.resolve(host, port, refuseRestrictedAddresses,
                    [self = shared_from_this(), generation](const HostResolver::Answer& answer) {
                      self->onResolved(generation, answer);
                    });
}

// May be called from a listener's callback: onRead looks at the generation after each step and
// leaves when it has changed.
void WebSocketClient::close() {
  closed = true;
  reading = false;
  ++generation_;
  closeSocket();
}

bool WebSocketClient::isOpen() const { return socket_.is_open(); }

// Tells from the durations which step was under way: resolveDuration below 0 means the lookup,
// connectDuration below 0 the connect, otherwise the upgrade. Seconds are cut to whole ones, so an
// openTimeout of 2,500,000 reads as "2 s".
std::string WebSocketClient::timeoutCause() const {
  const long seconds = static_cast<long>(openTimeout / 1'000'000);
  if (resolveDuration < 0) return common::format("host name %s not resolved within %ld s", host.c_str(), seconds);
  if (connectDuration < 0) return common::format("no connection to %s within %ld s", remoteAddress.c_str(), seconds);
  return common::format("no answer to the upgrade from %s within %ld s", remoteAddress.c_str(), seconds);
}

// A cancelled timer arrives here with an error. The test of handshakeDone covers a timer that had
// already expired, with its handler waiting to run, when the upgrade answer was accepted.
void WebSocketClient::onOpenTimeout(uint64_t generation, const boost::system::error_code& error) {
  if (error || !current(generation) || handshakeDone) return;
  std::string cause = timeoutCause();
  ENGINE_LOG(info, "core::supernode::WebSocketClient(%d)::[%s]Open timed out, %s, url(%s)", __LINE__, name.c_str(),
             cause.c_str(), url.c_str());
  fail(generation, std::move(cause));
}

// Ends the connection and leaves the cause in failure for the listener to read. The callback comes
// last because it may call connect, which sets the state anew; anything written after it would
// land in the new connection.
void WebSocketClient::fail(uint64_t generation, std::string cause) {
  if (!current(generation)) return;
  failure = std::move(cause);
  closed = true;
  reading = false;
  closeSocket();
  if (listener != nullptr) listener->onWebSocketClose(this);
}

void WebSocketClient::onResolved(uint64_t generation, const HostResolver::Answer& answer) {
  if (!current(generation)) return;
  resolveDuration = elapsedSince(startTime);
  // Looked at before the error and the endpoints, so that a refused address gets a cause of its
  // own and not that of a failed lookup.
  if (!answer.refusedAddress.empty()) {
    ENGINE_LOG(info, "core::supernode::WebSocketClient(%d)::[%s]Connect to local address(%s) of host(%s) refused, url(%s)",
               __LINE__, name.c_str(), answer.refusedAddress.c_str(), host.c_str(), url.c_str());
    fail(generation, common::format("local address(%s) of host(%s) refused", answer.refusedAddress.c_str(),
                                    host.c_str()));
    return;
  }
  // The list is tested as well as the error, since front() below needs at least one endpoint.
  if (answer.error || answer.endpoints.empty()) {
    std::string cause = common::lookupFailureText(host, answer.error);
    ENGINE_LOG(trace, "core::supernode::WebSocketClient(%d)::[%s]Resolve domain failed, host(%s), url(%s) (%u:%s)",
               __LINE__, name.c_str(), host.c_str(), url.c_str(), static_cast<unsigned>(answer.error.value()),
               cause.c_str());
    fail(generation, std::move(cause));
    return;
  }
  resolvedTime = common::getTimeMicros();
  const tcp::endpoint endpoint = answer.endpoints.front();
  // Set before the connect begins, so that a timeout or a failed connect can name the address.
  remoteAddress = common::format("%s:%u", endpoint.address().to_string().c_str(), unsigned{endpoint.port()});
  socket_.async_connect(endpoint, [self = shared_from_this(), generation](const boost::system::error_code& e) {
    self->onConnected(generation, e);
  });
}

void WebSocketClient::onConnected(uint64_t generation, const boost::system::error_code& error) {
  if (!current(generation)) return;
  // Set for a failed connect too: from here on the step counts as finished.
  connectDuration = elapsedSince(resolvedTime);
  if (error) {
    ENGINE_LOG(trace, "core::supernode::WebSocketClient(%d)::[%s]Connect to server failed, host(%s), url(%s) (%u:%s)",
               __LINE__, name.c_str(), host.c_str(), url.c_str(), static_cast<unsigned>(error.value()),
               error.message().c_str());
    fail(generation, common::format("connection to %s failed: %s", remoteAddress.c_str(), error.message().c_str()));
    return;
  }
  connectedTime = common::getTimeMicros();
  // The read starts without waiting for the write to finish, so a server that closes early is
  // noticed at once.
  sendUpgradeRequest();
  startRead();
}

// Settings left empty get defaults: GET, "/", HTTP/1.1, origin "*", and version 13 for anything
// below 1. The owner's requestHeaders follow the fixed ones.
void WebSocketClient::sendUpgradeRequest() {
  if (key.empty()) {
    // 16 random bytes give a key of 24 base64 characters. The key stays in the member because
    // upgradeStep checks the server's answer against it; generatedKey_ lets the next connect tell
    // it from one set by the owner.
    std::string nonce(16, '\0');
    common::secureRandomBytes(nonce.data(), nonce.size());
    key = common::base64Encode(nonce);
    generatedKey_ = key;
  }
  std::string request = common::format(
      "%s %s %s\r\nHost: %s\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nUser-Agent: SuperNode WebSocket "
      "Client/%s\r\nSec-WebSocket-Key: %s\r\nOrigin: %s\r\nSec-WebSocket-Protocol: chat, "
      "superchat\r\nSec-WebSocket-Version: %d\r\n",
      method.empty() ? "GET" : method.c_str(),
      pathWithQuery.empty() ? "/" : websocket::escapeRequestTarget(pathWithQuery).c_str(),
      protocol.empty() ? "HTTP/1.1" : protocol.c_str(), websocket::escapeHeaderText(hostHeader).c_str(),
      Enviroment::versionText().c_str(), websocket::escapeHeaderText(key).c_str(), origin.empty() ? "*" : websocket::escapeHeaderText(origin).c_str(),
      version < 1 ? 13 : version);
  for (const auto& [headerName, value] : requestHeaders) {
    request += websocket::escapeHeaderText(headerName);
    request += ": ";
    request += websocket::escapeHeaderText(value);
    request += "\r\n";
  }
  request += "\r\n";
  // Goes to the queue directly, because send refuses everything until the handshake is done.
  queueBytes(request.data(), request.size());
}

// Allows one read at a time, since they all fill the same readBuffer_.
void WebSocketClient::startRead() {
  if (!socket_.is_open() || closed || reading) return;
  reading = true;
  const uint64_t generation = generation_;
  socket_.async_read_some(boost::asio::buffer(readBuffer_),
                          [self = shared_from_this(), generation](const boost::system::error_code& error,
                                                                  size_t bytes) {
                            self->onRead(generation, error, bytes);
                          });
}

void WebSocketClient::onRead(uint64_t generation, const boost::system::error_code& error, size_t bytes) {
  // A stale handler must leave before reading is cleared: the flag may by now belong to a read of
  // the new connection.
  if (generation != generation_) return;
  reading = false;
  if (closed) return;
  if (error) {
    ENGINE_LOG(trace, "core::supernode::WebSocketClient(%d)::[%s]Read failed from(%s), %d bytes inprogress (%u:%s)",
               __LINE__, name.c_str(), remoteAddress.c_str(), static_cast<int>(input_.carried() + bytes),
               static_cast<unsigned>(error.value()), error.message().c_str());
    // An end of stream or a reset is worded as the peer closing, other errors by their message;
    // the connection ends the same way for both.
    const bool ended = error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
    if (!handshakeDone) {
      fail(generation, ended ? common::format("closed by %s before answering the upgrade", remoteAddress.c_str())
                             : common::format("read from %s failed before the upgrade answer: %s",
                                              remoteAddress.c_str(), error.message().c_str()));
    } else {
      fail(generation, ended ? common::format("closed by %s", remoteAddress.c_str())
                             : common::format("read from %s failed: %s", remoteAddress.c_str(),
                                              error.message().c_str()));
    }
    return;
  }
  lastActiveTime = common::getTimeMicros();
  readCount = bytes;

  // The span also covers bytes carried over from earlier reads, so an answer or a frame split
  // between reads is seen whole.
  const websocket::InputBuffer::Span span = input_.take(readBuffer_.data(), bytes);
  size_t offset = 0;
  // One read may bring the upgrade answer and several frames, so the loop goes on until a step
  // needs more bytes. The choice of step is made anew each round: with 139 bytes whose header
  // block is 125 long, upgradeStep consumes 129, and frameStep then gets the remaining 10.
  for (;;) {
    size_t consumed = 0;
    const Step step = handshakeDone ? frameStep(span.data + offset, span.size - offset, consumed)
                                    : upgradeStep(span.data + offset, span.size - offset, consumed);
    // The owner may have closed or reconnected the client in a callback.
    if (!current(generation)) return;
    if (step == Step::kFailed) {
      fail(generation, std::move(stepFailure_));
      return;
    }
    if (step == Step::kNeedMore) break;
    offset += consumed;
  }
  // The bytes from offset on must be kept before the next read starts, because that read writes
  // into readBuffer_ again.
  input_.keep(span, offset);
  startRead();
}

// Waits for the whole header block, then decides once. The answer is accepted only with status 101
// and an accept value that matches the key sent. The listener hears of either result through
// onWebSocketOpen.
WebSocketClient::Step WebSocketClient::upgradeStep(char* data, size_t size, size_t& consumed) {
  if (size < 2) return Step::kNeedMore;
  size_t blockLength = 0;
  const websocket::HeadStatus status = websocket::findHead(data, size, blockLength);
  if (status == websocket::HeadStatus::kNeedMore) return Step::kNeedMore;
  bool accepted = false;
  if (status == websocket::HeadStatus::kTooLong) {
    ENGINE_LOG(info, "core::supernode::WebSocketClient(%d)::[%s]Read invalid shakehand header length(%d/%d) from(%s)",
               __LINE__, name.c_str(), static_cast<int>(size), static_cast<int>(websocket::kMaxHeadLength),
               remoteAddress.c_str());
  } else {
    websocket::Head head;
    const websocket::HeadError error = websocket::parseHead(std::string_view(data, blockLength), head);
    if (error == websocket::HeadError::kNoLine) {
      ENGINE_LOG(info, "core::supernode::WebSocketClient(%d)::[%s]Invalid query size(%d) from(%s)", __LINE__,
                 name.c_str(), static_cast<int>(blockLength), remoteAddress.c_str());
    } else if (error == websocket::HeadError::kFirstLine) {
      ENGINE_LOG(info, "core::supernode::WebSocketClient(%d)::[%s]Invalid query size(%d) from(%s), first line error",
                 __LINE__, name.c_str(), static_cast<int>(blockLength), remoteAddress.c_str());
    } else {
      // Stored before the checks below, so that the listener can read the status, reason and
      // headers of a refusal too.
      responseProtocol = head.first[0];
      statusCode = common::toInt(head.first[1], 0);
      reason = head.first[2];
      responseHeaders = std::move(head.headers);
      const auto accept = responseHeaders.find("sec-websocket-accept");
      acceptKey = accept == responseHeaders.end() ? std::string() : accept->second;
      if (acceptKey.empty()) {
        ENGINE_LOG(info, "core::supernode::WebSocketClient(%d)::[%s]Invalid server accept(%s) from(%s)", __LINE__,
                   name.c_str(), acceptKey.c_str(), remoteAddress.c_str());
      } else if (statusCode != 101) {
        ENGINE_LOG(info, "core::supernode::WebSocketClient(%d)::[%s]Invalid server status(%d %s) from(%s)", __LINE__,
                   name.c_str(), statusCode, reason.c_str(), remoteAddress.c_str());
      } else if (acceptKey != websocket::acceptKey(key)) {
        ENGINE_LOG(info, "core::supernode::WebSocketClient(%d)::[%s]Invalid server accept(%s) from(%s)", __LINE__,
                   name.c_str(), acceptKey.c_str(), remoteAddress.c_str());
      } else {
        accepted = true;
      }
    }
  }
  if (!accepted) {
    // statusCode is already set when an answer is turned down for its missing accept value, so a
    // plain 403 is still reported as "status 403". A status of 0 (none read, or not a number) and
    // a 101 with a wrong accept value both count as an invalid answer.
    stepFailure_ = statusCode != 0 && statusCode != 101
                       ? common::format("upgrade refused by %s: status %d %s", remoteAddress.c_str(), statusCode,
                                        reason.c_str())
                       : common::format("invalid upgrade answer from %s", remoteAddress.c_str());
    // onRead calls fail after this, so onWebSocketClose follows unless the owner closed or
    // reconnected the client in this callback.
    if (listener != nullptr) listener->onWebSocketOpen(this, kHandshakeFailed);
    return Step::kFailed;
  }
  // Set before the callback below, so that the owner can send from inside it.
  handshakeDone = true;
  handshakeTime = common::getTimeMicros();
  openTimer_.cancel();
  // The 4 bytes are the two line ends that close the header block, which blockLength does not
  // count. What follows them is already frame data.
  consumed = blockLength + 4;
  if (listener != nullptr) listener->onWebSocketOpen(this, 0);
  return Step::kConsumed;
}

// Decodes one frame at a time. Every ending, a close frame included, puts its cause in
// stepFailure_ and returns kFailed, which makes onRead close the socket and tell the listener.
WebSocketClient::Step WebSocketClient::frameStep(char* data, size_t size, size_t& consumed) {
  const websocket::FrameDecoder::Result result = decoder_.decode(data, size);
  switch (result.status) {
    case websocket::FrameDecoder::Status::kNeedMore:
      return Step::kNeedMore;
    case websocket::FrameDecoder::Status::kPayloadTooLarge:
      ENGINE_LOG(error, "core::supernode::WebSocketClient(%d)::[%s]Read invalid payload length(%lu) from(%s)", __LINE__,
                 name.c_str(), static_cast<unsigned long>(result.length), remoteAddress.c_str());
      stepFailure_ = common::format("frame of %lu bytes from %s", static_cast<unsigned long>(result.length),
                                    remoteAddress.c_str());
      return Step::kFailed;
    case websocket::FrameDecoder::Status::kMessageTooLarge:
      ENGINE_LOG(error, "core::supernode::WebSocketClient(%d)::[%s]Too large payload total length(%lu) from(%s)",
                 __LINE__, name.c_str(), static_cast<unsigned long>(result.length), remoteAddress.c_str());
      stepFailure_ = common::format("message of %lu bytes from %s", static_cast<unsigned long>(result.length),
                                    remoteAddress.c_str());
      return Step::kFailed;
    case websocket::FrameDecoder::Status::kClose:
      ENGINE_LOG(trace, "core::supernode::WebSocketClient(%d)::[%s]Close frame from(%s)", __LINE__, name.c_str(),
                 remoteAddress.c_str());
      stepFailure_ = common::format("close frame from %s", remoteAddress.c_str());
      return Step::kFailed;
    case websocket::FrameDecoder::Status::kMessage:
      consumed = result.consumed;
      if (listener != nullptr) listener->onWebSocketMessage(this, result.data, result.size);
      return Step::kConsumed;
    case websocket::FrameDecoder::Status::kFragment:
    case websocket::FrameDecoder::Status::kControl:
      // Passed over without a callback: the listener gets data only with kMessage.
      consumed = result.consumed;
      return Step::kConsumed;
  }
  stepFailure_ = "undecodable frame";
  return Step::kFailed;
}

// Frames from a client must be masked, each with a fresh random mask. False means that nothing was
// queued: the handshake is not done, the client is closed, or too much is pending. True means
// queued, not yet sent.
bool WebSocketClient::send(bool binary, const char* data, size_t length) {
  if (!handshakeDone || closed || !socket_.is_open()) return false;
  uint8_t mask[4];
  common::secureRandomBytes(mask, sizeof mask);
  std::string frame;
  websocket::appendFrame(frame, binary ? websocket::kBinary : websocket::kText, data, length, mask);
  return queueBytes(frame.data(), frame.size());
}

bool WebSocketClient::sendJson(const json::Value& value) {
  json::FastWriter writer;
  return send(false, writer.write(value));
}

// When the queue refuses the bytes, they are dropped and the connection stays open; it is for the
// caller to act on the false.
bool WebSocketClient::queueBytes(const char* data, size_t length) {
  if (output_.append(data, length) == websocket::OutputQueue::Append::kDiscarded) {
    ENGINE_LOG(info,
               "core::supernode::WebSocketClient(%d)::[%s]Session endpoint(%s) write byts failed, too much pending "
               "data(now:%d/max:%d), discard",
               __LINE__, name.c_str(), remoteAddress.c_str(), static_cast<int>(output_.pending()),
               static_cast<int>(output_.maxPending()));
    return false;
  }
  flush();
  return true;
}

// Keeps one write under way at a time, so that the bytes leave in order. Data queued meanwhile
// waits for onWritten, which calls this again.
void WebSocketClient::flush() {
  if (!socket_.is_open() || closed || output_.inProgress() > 0) return;
  const size_t bytes = output_.startWrite();
  if (bytes == 0) return;
  const uint64_t generation = generation_;
  socket_.async_write_some(boost::asio::buffer(output_.buffer(), bytes),
                           [self = shared_from_this(), generation](const boost::system::error_code& error,
                                                                   size_t written) {
                             self->onWritten(generation, error, written);
                           });
}

void WebSocketClient::onWritten(uint64_t generation, const boost::system::error_code& error, size_t bytes) {
  if (!current(generation)) return;
  // async_write_some may write fewer bytes than it was given, so the queue is told the real count,
  // and the flush at the end sends what is left.
  output_.finishWrite(error ? 0 : bytes);
  if (error) {
    ENGINE_LOG(trace, "core::supernode::WebSocketClient(%d)::[%s]Write failed to(%s) (%u:%s)", __LINE__, name.c_str(),
               remoteAddress.c_str(), static_cast<unsigned>(error.value()), error.message().c_str());
    fail(generation, common::format("write to %s failed: %s", remoteAddress.c_str(), error.message().c_str()));
    return;
  }
  lastActiveTime = common::getTimeMicros();
  flush();
}

}  // namespace core::supernode
