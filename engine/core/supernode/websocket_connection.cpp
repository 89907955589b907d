/*
 * Serves one accepted WebSocket connection, from its first request to its end. Bytes travel from
 * startRead to onRead, which passes them to firstStep until handshakeDone is set and to frameStep
 * afterwards; complete messages go to the server's listener. Output takes the opposite way through
 * queueBytes, flush and onWritten, which calls flush again until the queue is empty. At most one
 * read and one write are outstanding, and each holds a shared reference, so the object must be
 * owned by a std::shared_ptr before start(). Errors and protocol failures end in removeFromServer,
 * while close() shuts the connection without informing the server or the listener.
 */
#include "engine/core/supernode/websocket_connection.h"

#include <cstring>

#include "engine/core/common/clock.h"
#include "engine/core/common/log.h"
#include "engine/core/common/text.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/websocket_server.h"
#include "engine/json/writer.h"

namespace core::supernode {

const char WebSocketConnection::kSocketPolicy[] =
    "<cross-domain-policy>\r\n<site-control permitted-cross-domain-policies=\"master-only\"/><allow-access-from "
    "domain=\"*\" to-ports=\"*\"/></cross-domain-policy>";
const char WebSocketConnection::kCrossDomainDocument[] =
    "<?xml version=\"1.0\"?>\r\n<cross-domain-policy><allow-access-from domain=\"*\" /></cross-domain-policy>";

WebSocketConnection::WebSocketConnection(WebSocketServer* server, boost::asio::io_context& io)
    : server(server), socket_(io) {}

// Pending operations hold a reference to the object, so by the time this runs no handler is left
// that could use it.
WebSocketConnection::~WebSocketConnection() {
  closed = true;
  closeSocket();
}

const char* WebSocketConnection::serverName() const { return server != nullptr ? server->name.c_str() : ""; }

// Expects a socket that is already connected. The flags and buffers are reset before the first
// read, since startRead does nothing while closed or reading is set. The server's two limits are
// copied here, so a later change to them reaches connections started afterwards, not this one.
void WebSocketConnection::start() {
  closed = false;
  handshakeDone = false;
  closeAfterWrite = false;
  reading = false;
  readCount = 0;
  input_.clear();
  output_.clear();
  decoder_.reset();
  if (server != nullptr) {
    output_.setMaxPending(server->maxPendingBytes);
    decoder_.setMaxPayloadLength(server->maxMessageLength);
  }
  createdTime = lastActiveTime = common::getTimeMicros();
  boost::system::error_code error;
  const auto endpoint = socket_.remote_endpoint(error);
  if (!error) {
    remoteAddress = common::format("%s:%u", endpoint.address().to_string().c_str(), unsigned{endpoint.port()});
  }
  // The result is not checked, since a connection without keep-alive still works.
  socket_.set_option(boost::asio::socket_base::keep_alive(true), error);
  startRead();
}

// closed is set before the socket goes, so the cancelled read and write find it when they complete
// and return without touching anything. Calling this twice is harmless.
void WebSocketConnection::close() {
  closed = true;
  reading = false;
  closeSocket();
}

bool WebSocketConnection::isOpen() const { return socket_.is_open(); }

void WebSocketConnection::closeSocket() {
  if (!socket_.is_open()) return;
  boost::system::error_code ignored;
  // Errors are ignored here because the peer may already have gone, in which case shutdown fails
  // though the socket still has to be closed.
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

// The server may drop its reference in remove(). The callers, onRead and onWritten, run from a
// handler that still holds one, and they return right after this call.
void WebSocketConnection::removeFromServer() {
  close();
  if (server != nullptr) server->remove(this);
}

// The reading flag keeps a second read from starting while the first still fills the shared
// readBuffer_.
void WebSocketConnection::startRead() {
  if (!socket_.is_open() || closed || reading) return;
  reading = true;
  socket_.async_read_some(boost::asio::buffer(readBuffer_),
                          [self = shared_from_this()](const boost::system::error_code& error, size_t bytes) {
                            self->onRead(error, bytes);
                          });
}

void WebSocketConnection::onRead(const boost::system::error_code& error, size_t bytes) {
  reading = false;
  // A read cancelled by close() arrives here too and must not be reported or lead to a second
  // removal.
  if (closed) return;
  if (error) {
    ENGINE_LOG(trace, "core::supernode::WebSocketConnection(%d)::[%s]Read failed from(%s), %d bytes inprogress (%u:%s)",
               __LINE__, serverName(), remoteAddress.c_str(), static_cast<int>(input_.carried() + bytes),
               static_cast<unsigned>(error.value()), error.message().c_str());
    removeFromServer();
    return;
  }
  lastActiveTime = common::getTimeMicros();
  readCount = bytes;
  // Once the last answer is queued, input is thrown away, but reading goes on so that a peer that
  // disconnects is still noticed.
  if (closeAfterWrite) {
    startRead();
    return;
  }

  const websocket::InputBuffer::Span span = input_.take(readBuffer_.data(), bytes);
  size_t offset = 0;
  // One read can hold several items. A request followed by two frames takes three passes: the
  // first sets handshakeDone, so the next two go to frameStep, and each pass moves offset on by
  // what it consumed. An incomplete item consumes nothing and ends the loop.
  for (;;) {
    size_t consumed = 0;
    const Step step = handshakeDone ? frameStep(span.data + offset, span.size - offset, consumed)
                                    : firstStep(span.data + offset, span.size - offset, consumed);
    // The listener may have closed the connection (or stopped the server).
    if (closed) return;
    if (step == Step::kFailed) {
      removeFromServer();
      return;
    }
    if (step == Step::kNeedMore) break;
    offset += consumed;
    if (closeAfterWrite) {
      offset = span.size;  // nothing more is read from this peer
      break;
    }
  }
  // Saves the bytes from offset onwards, which are the start of an incomplete item, so the next
  // read can continue it.
  input_.keep(span, offset);
  startRead();
}

// Tells a Flash policy request from an HTTP head by its first four bytes, so fewer than four
// cannot be decided yet.
WebSocketConnection::Step WebSocketConnection::firstStep(char* data, size_t size, size_t& consumed) {
  if (size < 4) return Step::kNeedMore;
  if (std::memcmp(data, "<pol", 4) == 0) {
    // A Flash socket-policy request ends with a zero byte.
    const void* zero = std::memchr(data + 1, 0, size - 1);
    // The terminator may still be on its way, so the peer gets more time until the text outgrows
    // the limit for a request head.
    if (zero == nullptr) {
      if (size <= websocket::kMaxHeadLength) return Step::kNeedMore;
      ENGINE_LOG(info,
                 "core::supernode::WebSocketConnection(%d)::[%s]Read invalid shakehand header length(%d/%d) from(%s)",
                 __LINE__, serverName(), static_cast<int>(size), static_cast<int>(websocket::kMaxHeadLength),
                 remoteAddress.c_str());
      return Step::kFailed;
    }
    // sizeof includes the literal's closing zero byte, which is therefore sent as the end of the
    // policy.
    queueBytes(kSocketPolicy, sizeof kSocketPolicy);
    // The zero byte is consumed as well: with "<policy-file-request/>" it stands at index 22, so
    // 23 bytes are used. handshakeDone stays false, so an HTTP request may still follow on this
    // connection.
    consumed = static_cast<size_t>(static_cast<const char*>(zero) - data) + 1;
    return Step::kConsumed;
  }

  size_t blockLength = 0;
  switch (websocket::findHead(data, size, blockLength)) {
    case websocket::HeadStatus::kNeedMore:
      return Step::kNeedMore;
    case websocket::HeadStatus::kTooLong:
      ENGINE_LOG(info,
                 "core::supernode::WebSocketConnection(%d)::[%s]Read invalid shakehand header length(%d/%d) from(%s)",
                 __LINE__, serverName(), static_cast<int>(size), static_cast<int>(websocket::kMaxHeadLength),
                 remoteAddress.c_str());
      return Step::kFailed;
    case websocket::HeadStatus::kComplete:
      break;
  }
  // A refused request gets no HTTP error answer; the connection is just closed and removed.
  if (!answerRequest(std::string_view(data, blockLength))) return Step::kFailed;
  // blockLength leaves out the "\r\n\r\n" that ends the head, hence the 4.
  consumed = blockLength + 4;
  return Step::kConsumed;
}

// Returns false when the connection has to be dropped. The parsed request is moved into the
// members before the listener is asked, so it can judge by path, query or headers.
bool WebSocketConnection::answerRequest(std::string_view block) {
  websocket::UpgradeRequest request;
  const websocket::HeadError error = websocket::parseUpgradeRequest(block, request);
  if (error == websocket::HeadError::kNoLine) {
    ENGINE_LOG(info, "core::supernode::WebSocketConnection(%d)::[%s]Invalid query size(%d) from(%s)", __LINE__,
               serverName(), static_cast<int>(block.size()), remoteAddress.c_str());
    return false;
  }
  if (error == websocket::HeadError::kFirstLine) {
    ENGINE_LOG(info, "core::supernode::WebSocketConnection(%d)::[%s]Invalid query size(%d) from(%s), first line error",
               __LINE__, serverName(), static_cast<int>(block.size()), remoteAddress.c_str());
    return false;
  }
  method = std::move(request.method);
  target = std::move(request.target);
  path = std::move(request.path);
  protocol = std::move(request.protocol);
  query = std::move(request.query);
  requestHeaders = std::move(request.headers);

  // A plain HTTP answer, not an upgrade. Its Content-Length is sizeof less one, which leaves out
  // the literal's closing zero byte.
  if (path == "/crossdomain.xml") {
    // The wildcard origin is never paired with credentials.
    const std::string answer = common::format(
        "HTTP/1.1 200 OK\r\nConnection: close\r\nServer: SuperNode WebSocket Server/%s\r\nContent-Length: "
        "%d\r\nContent-Type: text/xml\r\nAccess-Control-Allow-Origin: *\r\n\r\n%s",
        Enviroment::versionText().c_str(),
        static_cast<int>(sizeof kCrossDomainDocument - 1), kCrossDomainDocument);
    handshakeDone = true;
    // From here onRead discards input, send() refuses, and onWritten removes the connection once
    // the answer is fully written.
    closeAfterWrite = true;
    handshakeTime = common::getTimeMicros();
    queueBytes(answer.data(), answer.size());
    return true;
  }

  version = request.version;
  key = request.key;
  // Version 13 and above pass with any non-empty key; a lower version or a missing key is logged
  // and refused below.
  if (version > 12 && !key.empty()) {
    ENGINE_LOG(trace, "core::supernode::WebSocketConnection(%d)::[%s]Version(%d) client key(%s) from(%s) shakehand OK",
               __LINE__, serverName(), version, key.c_str(), remoteAddress.c_str());
    const std::string accept = websocket::acceptKey(key);
    WebSocketConnectionListener* listener = server != nullptr ? server->listener : nullptr;
    // The listener decides before anything is answered, and false drops the connection. It can
    // still fill responseHeaders, which are written below, but send() fails inside this call
    // because handshakeDone is not set yet. Without a listener the upgrade is accepted.
    if (listener != nullptr && !listener->onWebSocketOpen(this)) return false;
    std::string answer = common::format(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nServer: SuperNode WebSocket "
        "Server/%s\r\nSec-WebSocket-Accept: %s\r\nAccess-Control-Allow-Origin: *\r\n",
        Enviroment::versionText().c_str(), accept.c_str());
    for (const auto& [headerName, value] : responseHeaders) {
      // Names and values are both escaped, so a line break in either cannot add a header or end
      // the head early.
      answer += websocket::escapeHeaderText(headerName);
      answer += ": ";
      answer += websocket::escapeHeaderText(value);
      answer += "\r\n";
    }
    answer += "\r\n";
    handshakeDone = true;
    handshakeTime = common::getTimeMicros();
    queueBytes(answer.data(), answer.size());
    return true;
  }
  ENGINE_LOG(info, "core::supernode::WebSocketConnection(%d)::[%s]Invalid version(%d) client key(%s) from(%s), url(%s)",
             __LINE__, serverName(), version, key.c_str(), remoteAddress.c_str(), path.c_str());
  return false;
}

WebSocketConnection::Step WebSocketConnection::frameStep(char* data, size_t size, size_t& consumed) {
  const websocket::FrameDecoder::Result result = decoder_.decode(data, size);
  switch (result.status) {
    case websocket::FrameDecoder::Status::kNeedMore:
      return Step::kNeedMore;
    case websocket::FrameDecoder::Status::kPayloadTooLarge:
      ENGINE_LOG(info, "core::supernode::WebSocketConnection(%d)::[%s]Read invalid payload length(%lu) from(%s)",
                 __LINE__, serverName(), static_cast<unsigned long>(result.length), remoteAddress.c_str());
      return Step::kFailed;
    case websocket::FrameDecoder::Status::kMessageTooLarge:
      ENGINE_LOG(info, "core::supernode::WebSocketConnection(%d)::[%s]Too large payload total length(%lu) from(%s)",
                 __LINE__, serverName(), static_cast<unsigned long>(result.length), remoteAddress.c_str());
      return Step::kFailed;
    // A close frame is not an error, but kFailed is the result that makes onRead remove the
    // connection. No close frame is sent back.
    case websocket::FrameDecoder::Status::kClose:
      ENGINE_LOG(trace, "core::supernode::WebSocketConnection(%d)::[%s]Close frame from(%s)", __LINE__, serverName(),
                 remoteAddress.c_str());
      return Step::kFailed;
    case websocket::FrameDecoder::Status::kMessage: {
      // Set before the callback, in which the listener may send, or close this connection; onRead
      // checks closed right after this step.
      consumed = result.consumed;
      WebSocketConnectionListener* listener = server != nullptr ? server->listener : nullptr;
      if (listener != nullptr) listener->onWebSocketMessage(this, result.data, result.size);
      return Step::kConsumed;
    }
    // Fragments wait in the decoder for the final piece. Control frames are dropped, so a ping
    // gets no pong.
    case websocket::FrameDecoder::Status::kFragment:
    case websocket::FrameDecoder::Status::kControl:
      consumed = result.consumed;
      return Step::kConsumed;
  }
  return Step::kFailed;
}

// True means the frame was queued, not that it has reached the peer. The null last argument leaves
// the frame unmasked, as the protocol requires of a server.
bool WebSocketConnection::send(bool binary, const char* data, size_t length) {
  if (!handshakeDone || closeAfterWrite || closed || !socket_.is_open()) return false;
  std::string frame;
  websocket::appendFrame(frame, binary ? websocket::kBinary : websocket::kText, data, length, nullptr);
  return queueBytes(frame.data(), frame.size());
}

bool WebSocketConnection::sendJson(const json::Value& value) {
  json::FastWriter writer;
  return send(false, writer.write(value));
}

bool WebSocketConnection::queueBytes(const char* data, size_t length) {
  // A discarded append loses this message, but the connection stays open and what was queued
  // before still goes out.
  if (output_.append(data, length) == websocket::OutputQueue::Append::kDiscarded) {
    ENGINE_LOG(error,
               "core::supernode::WebSocketConnection(%d)::[%s]Session endpoint(%s) write bytes failed, too much "
               "pending data(now:%d/max:%d), discard",
               __LINE__, serverName(), remoteAddress.c_str(), static_cast<int>(output_.pending()),
               static_cast<int>(output_.maxPending()));
    return false;
  }
  flush();
  return true;
}

void WebSocketConnection::flush() {
  // The buffer handed to the socket must stay unchanged until its write completes, so a new write
  // waits for onWritten, which calls flush again.
  if (!socket_.is_open() || closed || output_.inProgress() > 0) return;
  const size_t bytes = output_.startWrite();
  if (bytes == 0) return;
  socket_.async_write_some(boost::asio::buffer(output_.buffer(), bytes),
                           [self = shared_from_this()](const boost::system::error_code& error, size_t written) {
                             self->onWritten(error, written);
                           });
}

void WebSocketConnection::onWritten(const boost::system::error_code& error, size_t bytes) {
  if (closed) return;
  // async_write_some may write less than it was given. If 300 of 400 bytes went out, the other 100
  // stay buffered and the flush at the end sends them.
  output_.finishWrite(error ? 0 : bytes);
  if (error) {
    ENGINE_LOG(trace, "core::supernode::WebSocketConnection(%d)::[%s]Write failed to(%s) (%u:%s)", __LINE__,
               serverName(), remoteAddress.c_str(), static_cast<unsigned>(error.value()), error.message().c_str());
    removeFromServer();
    return;
  }
  lastActiveTime = common::getTimeMicros();
  // Both parts must be empty: buffered bytes are the rest of a partial write, and pending ones
  // have not been handed to a write yet. Closing earlier would cut off the answer.
  if (closeAfterWrite && output_.buffered() == 0 && output_.pending() == 0) {
    removeFromServer();
    return;
  }
  flush();
}

}  // namespace core::supernode
