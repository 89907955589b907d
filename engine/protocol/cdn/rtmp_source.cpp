#include "engine/protocol/cdn/rtmp_source.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "engine/core/common/log.h"
#include "engine/core/common/name_resolver.h"
#include "engine/core/common/network.h"
#include "engine/core/common/text.h"
#include "engine/core/supernode/http_parser.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_codec.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_types.h"
#include "rtmfplib/source/rtmfpcomm/source/byte_buffer.h"

namespace protocol::cdn {
namespace {

namespace amf = rtmfplib::amf;
using logic::base::PayloadBufferPtr;

constexpr size_t kHandshakeBlock = 1536;
constexpr uint8_t kRtmpVersion = 3;
constexpr uint32_t kWindowAcknowledgementSize = 2500000;
// The first read of a connection, and a read that takes whatever arrives.
constexpr size_t kFirstRead = 2048;
constexpr size_t kReadAhead = 8192;
// An exact read never asks for more than this at once: the size a server
// announces is not memory to set aside before its bytes are there.
constexpr size_t kMaxExactRead = 256 * 1024;
// Consumed bytes at the front of the read buffer are moved out past this.
constexpr uint64_t kRecycleThreshold = 1 << 20;
constexpr uint32_t kVideoChannel = 0;
constexpr uint32_t kAudioChannel = 1;

// Chunk streams and types of the messages the client sends.
constexpr uint32_t kControlChunkStream = 2;
constexpr uint32_t kCommandChunkStream = 3;
constexpr uint32_t kStreamChunkStream = 8;
constexpr uint8_t kTypeUserControl = 4;
constexpr uint8_t kTypeWindowAck = 5;
constexpr uint8_t kTypeCommand = 20;

// User-control events.
constexpr uint16_t kEventPingRequest = 6;
constexpr uint16_t kEventPingResponse = 7;
constexpr uint16_t kEventSubStreamRange = 70;
constexpr uint16_t kEventSubStreamMask = 71;
constexpr uint16_t kEventTimestampDelta = 72;

uint16_t rtmpReadU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t rtmpReadU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void rtmpPutU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// AMF0 values of the commands the client sends.
class CommandWriter {
 public:
  CommandWriter() : serializer_(&buffer_) { serializer_.set_version(0); }
  CommandWriter& string(const std::string& text) {
    serializer_.write(amf::amf0_string(text.data(), static_cast<uint32_t>(text.size())));
    return *this;
  }
  CommandWriter& number(long long value) {
    serializer_.write(amf::amf_int64_indouble(value));
    return *this;
  }
  CommandWriter& null() {
    serializer_.write(amf::amf_null_type<amf::type_null>());
    return *this;
  }
  CommandWriter& boolean(bool value) {
    serializer_.write(amf::amf_bool(value));
    return *this;
  }
  std::streambuf* sink() { return &buffer_; }
  std::string bytes() const { return buffer_.str(); }

 private:
  std::stringbuf buffer_;
  amf::amf_serializer serializer_;
};

// Reads an object when one is next, else a null when one is next.
void readObjectOrNull(rtmfplib::buffer_reader& reader, amf::amf_object& object) {
  const uint32_t before = reader.position();
  amf::read_amf0_value(reader, object);
  if (reader.position() != before) return;
  amf::amf_null_type<amf::type_null> null;
  amf::read_amf0_value(reader, null);
}

}  // namespace

RTMPSource::RTMPSource(boost::asio::io_context& io) : io_(io), resolver_(io), store_(amf::amf_serialize_runtime::create()) {}

RTMPSource::~RTMPSource() { amf::amf_serialize_runtime::destroy(store_); }

bool RTMPSource::init(logic::base::Media* media, const std::string& url) {
  media_ = media;
  if (media == nullptr) {
    ENGINE_LOG(error, "protocol::cdn::RTMPSource(%d)::Media is NULL", __LINE__);
    return false;
  }
  ENGINE_LOG(info, "protocol::cdn::RTMPSource(%d)::Init with url: %s", __LINE__, url.c_str());
  url_.parse(url);
  if (url_.scheme != "rtmp") {
    ENGINE_LOG(error, "protocol::cdn::RTMPSource(%d)::Unsupport protocol %s", __LINE__, url_.scheme.c_str());
    return false;
  }
  if (url_.port == 0) url_.port = 1935;
  urlText_ = url_.toString();
  socket_ = std::make_shared<boost::asio::ip::tcp::socket>(io_);
  rawSessionProc();
  return true;
}

logic::base::Media* RTMPSource::setMedia(logic::base::Media* media) {
  logic::base::Media* previous = media_;
  media_ = media;
  return previous;
}

bool RTMPSource::isConnected() const { return socket_ && socket_->is_open(); }

void RTMPSource::close() {
  closeSocket();
  state_ = kFinished;
}

void RTMPSource::fail(const std::string& reason) {
  if (!failure_.empty() || state_ == kFinished) return;
  failure_ = reason;
  ENGINE_LOG(info, "protocol::cdn::RTMPSource(%d)::Stream source ends: %s", __LINE__, reason.c_str());
  closeSocket();
  state_ = kFinished;
  if (onEnd_) boost::asio::post(io_, onEnd_);
}

std::string RTMPSource::serverText() const {
  if (server_.port() != 0) return core::common::format("%s:%u", server_.address().to_string().c_str(), unsigned{server_.port()});
  return core::supernode::percentEncodeControlBytes(url_.host) + ":" + std::to_string(url_.port);
}

std::string RTMPSource::problem() const {
  if (!failure_.empty()) return failure_;
  const std::string server = serverText();
  switch (state_) {
    case kStart:
    case kResolving:
      return "host name " + core::supernode::percentEncodeControlBytes(url_.host) + " not resolved yet";
    case kConnecting:
      return "no connection to " + server + " yet";
    case kAwaitingHandshake:
    case kAwaitingHandshakeEnd:
      return "no RTMP answer from " + server + " yet";
    case kAwaitingConnectResult:
    case kAwaitingStream:
      return "RTMP commands not answered by " + server + " yet";
    case kPlaying: {
      if (mediaSeen_) return std::string();
      const std::string name =
          core::supernode::percentEncodeControlBytes(url_.path.substr(url_.path.rfind('/') + 1));
      return metadataSeen_ ? "metadata but no media of stream " + name + " from " + server + " yet"
                           : "no stream " + name + " from " + server + " yet (no publisher?)";
    }
    case kFinished:
      return "connection to " + server + " closed";
  }
  return std::string();
}

void RTMPSource::startDetached(logic::base::Media* media) {
  media_ = media;
  state_ = kPlaying;
  chunkSize_ = rtmp::kDefaultChunkSize;
}

void RTMPSource::receive(const uint8_t* data, size_t size) {
  if (closed_) return;
  readBuffer_.resize(available_);
  readBuffer_.insert(readBuffer_.end(), data, data + size);
  available_ += size;
  rawSessionProc();
  recycleReadBuffer();
}

// ---------------------------------------------------------------------------
// Connection

void RTMPSource::rawSessionProc() {
  if (media_ == nullptr) {
    ENGINE_LOG(error, "protocol::cdn::RTMPSource(%d)::Media has become NULL", __LINE__);
    closeSocket();
    return;
  }
  switch (state_) {
    case kStart:
      state_ = kResolving;
      resolveHost();
      return;
    case kResolving:
    case kConnecting:
      // Entered by the completions below.
      return;
    case kAwaitingHandshake: {
      const uint64_t unread = available_ - consumed_;
      // A server that speaks something else shows it with its first byte.
      if (unread >= 1 && readBuffer_[consumed_] != kRtmpVersion) {
        ENGINE_LOG(error, "protocol::cdn::RTMPSource(%d)::RTMP handshake Fail", __LINE__);
        fail("answer that is not RTMP from " + serverText());
        return;
      }
      if (unread < 1 + kHandshakeBlock) {
        want_ = 1 + kHandshakeBlock - unread;
        return;
      }
      const uint8_t* s0 = readBuffer_.data() + consumed_;
      PayloadBufferPtr c2 = newBuffer();
      c2->assign(s0 + 1, s0 + 1 + kHandshakeBlock);
      send(c2);
      consumed_ += 1 + kHandshakeBlock;
      state_ = kAwaitingHandshakeEnd;
      [[fallthrough]];
    }
    case kAwaitingHandshakeEnd:
      finishHandshake();
      return;
    case kAwaitingConnectResult:
      packetDecodeProc();
      if (closed_ || result_ == 0) return;
      if (result_ < 0) {
        fail(refusal_.empty() ? "RTMP connect failed at " + serverText()
                              : "RTMP connect refused by " + serverText() + " (" + refusal_ + ")");
        return;
      }
      transaction_ = 2;
      pending_ = &RTMPSource::onCreateStreamResult;
      sendMessage(kCommandChunkStream, 0, kTypeCommand, CommandWriter().string("createStream").number(2).null().bytes());
      playStreamId_ = 0;
      timestampDelta_ = 0;
      subStreamMode_ = false;
      result_ = 0;
      state_ = kAwaitingStream;
      return;
    case kAwaitingStream:
      packetDecodeProc();
      if (closed_ || result_ == 0) return;
      if (result_ < 0) {
        fail("RTMP createStream refused by " + serverText());
        return;
      }
      transaction_ = 0;
      sendPlay();
      state_ = kPlaying;
      if (media_ != nullptr) {
        const uint32_t channels[] = {0, 64};
        media_->setChannels(2, channels);
      }
      return;
    case kPlaying:
      packetDecodeProc();
      return;
    case kFinished:
      return;
  }
}

void RTMPSource::finishHandshake() {
  const uint64_t unread = available_ - consumed_;
  if (unread < kHandshakeBlock) {
    want_ = kHandshakeBlock - unread;
    return;
  }
  consumed_ += kHandshakeBlock;  // S2, not looked at
  chunkSize_ = rtmp::kDefaultChunkSize;
  missing_ = 0;
  transaction_ = 1;
  pending_ = &RTMPSource::onConnectResult;
  sendConnect();
  std::string windowAck;
  rtmpPutU32(windowAck, kWindowAcknowledgementSize);
  sendMessage(kControlChunkStream, 0, kTypeWindowAck, windowAck);
  result_ = 0;
  state_ = kAwaitingConnectResult;
}

void RTMPSource::resolveHost() {
  std::shared_ptr<RTMPSource> self = shared_from_this();
  resolver_.resolve(
      {url_.host, std::to_string(url_.port), AF_UNSPEC, SOCK_STREAM,
       core::common::isLoopbackName(url_.host) ? 0 : AI_ADDRCONFIG},
      [self](const boost::system::error_code& error, const std::vector<boost::asio::ip::tcp::endpoint>& results) {
        if (self->closed_ || self->state_ != kResolving) return;
        auto endpoints = std::make_shared<std::vector<boost::asio::ip::tcp::endpoint>>();
        if (!error) *endpoints = results;
        if (error || endpoints->empty()) {
          ENGINE_LOG(error, "protocol::cdn::RTMPSource(%d)::Stream host resolve failed: %d", __LINE__, error.value());
          self->fail(core::common::lookupFailureText(core::supernode::percentEncodeControlBytes(self->url_.host),
                                                     error));
          return;
        }
        self->state_ = kConnecting;
        self->connectHost(endpoints, 0);
      });
}

void RTMPSource::connectHost(std::shared_ptr<std::vector<boost::asio::ip::tcp::endpoint>> endpoints, size_t index) {
  boost::system::error_code ignored;
  if (socket_->is_open()) socket_->close(ignored);
  if (index >= endpoints->size()) {
    // Every endpoint refused: the attempt is over.
    ENGINE_LOG(error, "protocol::cdn::RTMPSource(%d)::Stream host connect failed: %d", __LINE__,
               static_cast<int>(endpoints->size()));
    fail(connectError_ == boost::asio::error::connection_refused
             ? "connection refused by " + serverText()
             : "no connection to " + serverText() + " (" + connectError_.message() + ")");
    return;
  }
  const boost::asio::ip::tcp::endpoint endpoint = (*endpoints)[index];
  server_ = endpoint;
  socket_->open(endpoint.protocol(), ignored);
  std::shared_ptr<RTMPSource> self = shared_from_this();
  socket_->async_connect(endpoint, [self, endpoints, index](const boost::system::error_code& error) {
    if (self->closed_) return;
    if (error) {
      self->connectError_ = error;
      self->connectHost(endpoints, index + 1);
      return;
    }
    self->consumed_ = self->available_ = self->want_ = 0;
    self->readBuffer_.assign(kFirstRead, 0);
    self->writeIdle_ = true;
    self->state_ = kAwaitingHandshake;
    self->startRead();
    PayloadBufferPtr c0c1 = self->newBuffer();
    c0c1->assign(1 + kHandshakeBlock, 0);
    (*c0c1)[0] = kRtmpVersion;
    self->send(c0c1);
  });
}

void RTMPSource::startRead() {
  if (closed_ || !socket_ || !socket_->is_open()) return;
  std::shared_ptr<RTMPSource> self = shared_from_this();
  auto done = [self](const boost::system::error_code& error, size_t bytes) { self->onSessionRead(error, bytes); };
  if (want_ > 0) {
    const size_t exact = static_cast<size_t>(std::min<uint64_t>(want_, kMaxExactRead));
    want_ = 0;
    readBuffer_.resize(available_ + exact);
    boost::asio::async_read(*socket_, boost::asio::buffer(readBuffer_.data() + available_, exact), done);
    return;
  }
  const size_t some = available_ == 0 && readBuffer_.size() == kFirstRead ? kFirstRead : kReadAhead;
  readBuffer_.resize(available_ + some);
  socket_->async_read_some(boost::asio::buffer(readBuffer_.data() + available_, some), done);
}

void RTMPSource::onSessionRead(const boost::system::error_code& error, size_t bytes) {
  if (closed_) return;
  if (error) {
    // End of stream or a broken connection: nothing more comes.
    ENGINE_LOG(error, "protocol::cdn::RTMPSource(%d)::Stream session fail: %d", __LINE__, error.value());
    fail("connection closed by " + serverText() + (mediaSeen_ ? "" : " before the stream began"));
    return;
  }
  available_ += bytes;
  rawSessionProc();
  recycleReadBuffer();
  startRead();
}

void RTMPSource::recycleReadBuffer() {
  if (consumed_ == available_) {
    consumed_ = available_ = 0;
    readBuffer_.clear();
  } else if (consumed_ > kRecycleThreshold) {
    ENGINE_LOG(info, "protocol::cdn::RTMPSource(%d)::recycle read buffer: assign %d bytes, consumed %d bytes",
               __LINE__, static_cast<int>(readBuffer_.size()), static_cast<int>(consumed_));
    std::memmove(readBuffer_.data(), readBuffer_.data() + consumed_, available_ - consumed_);
    available_ -= consumed_;
    consumed_ = 0;
    readBuffer_.resize(available_);
  }
}

void RTMPSource::closeSocket() {
  closed_ = true;
  resolver_.cancel();
  writeQueue_.clear();
  if (socket_ && socket_->is_open()) {
    boost::system::error_code ignored;
    socket_->close(ignored);
  }
}

// ---------------------------------------------------------------------------
// Demultiplexer

logic::base::PayloadBufferPtr RTMPSource::newBuffer() {
  PayloadBufferPtr buffer =
      media_ != nullptr ? media_->assignPayLoadBuf() : logic::base::takePayloadBuffer(false);
  if (!buffer->empty()) {
    ENGINE_LOG(error, "ErrorDetect::Operation failed @%s:%d", "assignPayLoadBuf", __LINE__);
    buffer->clear();
  }
  return buffer;
}

void RTMPSource::renewBuffer(rtmp::RTMPChunkStream& stream) {
  if (stream.buffer) pendingBytes_ -= std::min(pendingBytes_, stream.buffer->size());
  stream.buffer = newBuffer();
}

void RTMPSource::appendToMessage(rtmp::RTMPChunkStream& stream, const uint8_t* data, size_t length) {
  if (pendingBytes_ + length > rtmp::kMaxPendingMessageBytes)
    throw rtmp::RTMPCodecFail(core::common::format("unfinished messages would hold more than %d bytes",
                                                   static_cast<int>(rtmp::kMaxPendingMessageBytes)));
  stream.buffer->insert(stream.buffer->end(), data, data + length);
  pendingBytes_ += length;
}

void RTMPSource::packetDecodeProc() {
  want_ = 0;
  try {
    while (!closed_ && consumed_ < available_) {
      const uint8_t* p = readBuffer_.data() + consumed_;
      const size_t left = static_cast<size_t>(available_ - consumed_);
      rtmp::RTMPChunkStream* current = nullptr;
      if (missing_ > 0) {
        // The rest of a chunk that a read cut off.
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(missing_, left));
        current = chunkStreams_.find(currentChunkStream_);
        if (current == nullptr || !current->buffer)
          ENGINE_LOG(error, "ErrorDetect::Operation failed @%s:%d", "packetDecodeProc", __LINE__);
        else
          appendToMessage(*current, p, n);
        missing_ -= n;
        consumed_ += n;
        if (missing_ > 0 || current == nullptr) return;
      } else {
        rtmp::RTMPChunkReader reader(p, left, chunkSize_);
        if (!reader.headerComplete()) return;
        currentChunkStream_ = reader.chunkStreamId();
        rtmp::RTMPChunkStream& stream = chunkStreams_.at(currentChunkStream_);
        if (!stream.initialised && !stream.buffer) {
          stream.buffer = newBuffer();
          ENGINE_LOG(info, "protocol::cdn::RTMPSource(%d)::Init new chunk stream id: %d", __LINE__,
                     static_cast<int>(currentChunkStream_));
        }
        if (!reader.readMessageHeader(stream)) return;
        const uint32_t payloadStart = static_cast<uint32_t>(stream.payload - p);
        appendToMessage(stream, stream.payload, reader.position() - payloadStart);
        consumed_ += reader.position();
        if (reader.position() < stream.chunkEnd) {
          missing_ = stream.chunkEnd - reader.position();
          want_ = reader.bytesToComplete(stream);
          return;
        }
        current = &stream;
      }

      if (current->remaining != 0) continue;
      // The message is complete: it leaves with its buffer, and the stream
      // takes a fresh one (the media may keep the old).
      PayloadBufferPtr message = current->buffer;
      renewBuffer(*current);
      if (message->size() != current->length) {
        ENGINE_LOG(error, "protocol::cdn::RTMPSource(%d)::WRONG buffer size! expect %d but have %d", __LINE__,
                   static_cast<int>(current->length), static_cast<int>(message->size()));
        continue;
      }
      current->payload = message->data();
      onMessage(*current, currentChunkStream_, message);
    }
  } catch (const rtmp::RTMPCodecFail& failure) {
    ENGINE_LOG(error, "protocol::cdn::RTMPSource(%d)::Stream packet decoding fail, disconnect: %s", __LINE__,
               failure.what());
    fail("RTMP that cannot be read from " + serverText() + " (" + failure.what() + ")");
  }
}

// ---------------------------------------------------------------------------
// Dispatch

void RTMPSource::onMessage(rtmp::RTMPChunkStream& stream, uint32_t chunkStreamId, const PayloadBufferPtr& message) {
  const uint8_t* data = message->data();
  const uint32_t length = static_cast<uint32_t>(message->size());
  switch (stream.typeId) {
    case 1: {
      if (length < 4) throw rtmp::RTMPCodecFail("Set Chunk Size without its size");
      const uint32_t size = rtmpReadU32(data);
      if (size < rtmp::kMinChunkSize || size > rtmp::kMaxChunkSize)
        throw rtmp::RTMPCodecFail(core::common::format("chunk size %u out of range", size));
      chunkSize_ = size;
      return;
    }
    case 2: {
      if (length < 4) throw rtmp::RTMPCodecFail("Abort without its chunk stream id");
      if (rtmp::RTMPChunkStream* aborted = chunkStreams_.find(rtmpReadU32(data))) {
        if (aborted->buffer) {
          pendingBytes_ -= std::min(pendingBytes_, aborted->buffer->size());
          aborted->buffer->clear();
        }
        aborted->remaining = 0;
      }
      return;
    }
    case 3:
      ENGINE_LOG(trace, "protocol::cdn::RTMPSource(%d)::Receive acknowledgement", __LINE__);
      return;
    case 4:
      onUserControl(data, length);
      return;
    case 5:
      ENGINE_LOG(trace, "protocol::cdn::RTMPSource(%d)::Receive window ack", __LINE__);
      return;
    case 6:
      ENGINE_LOG(trace, "protocol::cdn::RTMPSource(%d)::Receive set peer bandwidth ack", __LINE__);
      return;
    case 8:
      onMediaMessage(stream, chunkStreamId, kAudioChannel, message);
      return;
    case 9:
      onMediaMessage(stream, chunkStreamId, kVideoChannel, message);
      return;
    case 15:
      ENGINE_LOG(info, "protocol::cdn::RTMPSource(%d)::Ignore AMF3 data message", __LINE__);
      return;
    case 16:
      ENGINE_LOG(info, "protocol::cdn::RTMPSource(%d)::Ignore AMF3 shared object", __LINE__);
      return;
    case 17:
      ENGINE_LOG(info, "protocol::cdn::RTMPSource(%d)::Ignore AMF3 invoking message", __LINE__);
      return;
    case 18:
      onDataMessage(data, length);
      return;
    case 19:
      ENGINE_LOG(info, "protocol::cdn::RTMPSource(%d)::Ignore AMF0 shared object", __LINE__);
      return;
    case 20:
      onCommand(data, length);
      return;
    case 22:
      ENGINE_LOG(warning, "protocol::cdn::RTMPSource(%d)::Ignore Flash Video message", __LINE__);
      return;
    default:
      ENGINE_LOG(trace, "protocol::cdn::RTMPSource(%d)::Ignore unknown message type: %d", __LINE__,
                 static_cast<int>(stream.typeId));
      return;
  }
}

void RTMPSource::onUserControl(const uint8_t* data, uint32_t length) {
  if (length < 2) {
    ENGINE_LOG(error, "protocol::cdn::RTMPSource(%d)::Wrong user control packet", __LINE__);
    return;
  }
  const uint16_t event = rtmpReadU16(data);
  const bool needsSix = event <= 2 || event == 4 || event == kEventPingRequest || event == kEventSubStreamRange ||
                        event == kEventTimestampDelta;
  if (needsSix && length < 6) {
    ENGINE_LOG(error,
               "protocol::cdn::RTMPSource(%d)::User control packet %d has too small size and could not be recognized",
               __LINE__, static_cast<int>(event));
    return;
  }
  switch (event) {
    case 0:
    case 1:
    case 2:
    case 4: {
      static const char* const kStates[] = {"started", "ended", "dry", "", "recorded"};
      ENGINE_LOG(info, "protocol::cdn::RTMPSource(%d)::Stream %d is %s", __LINE__,
                 static_cast<int>(rtmpReadU32(data + 2)), kStates[event]);
      return;
    }
    case kEventPingRequest:
      sendUserControl(kEventPingResponse, rtmpReadU32(data + 2));
      return;
    case 7:
    case 26:
    case 31:
    case 32:
      return;
    case kEventSubStreamRange: {
      const uint16_t a = rtmpReadU16(data + 2);
      const uint16_t b = rtmpReadU16(data + 4);
      ENGINE_LOG(info, "protocol::cdn::RTMPSource(%d)::Chunk stream ID specified for substream: %d - %d", __LINE__,
                 static_cast<int>(a), static_cast<int>(b));
      const uint16_t low = std::min(a, b);
      const uint16_t high = std::max(a, b);
      if (high <= 63 && high - low <= 31) {
        subStreamMode_ = true;
        subStreamLow_ = low;
        subStreamHigh_ = high;
      }
      if (media_ != nullptr && media_->supportSubStream()) {
        const uint32_t count = subStreamMode_ ? subStreamHigh_ - subStreamLow_ + 1u : 0u;
        media_->setSubStreamCnt(count);
        subStreamMask_ = count >= 16 ? 0xFFFF : static_cast<uint16_t>((1u << count) - 1);
        sendUserControl(kEventSubStreamMask, subStreamMask_);
      } else {
        subStreamMode_ = false;
      }
      return;
    }
    case kEventTimestampDelta:
      timestampDelta_ = static_cast<int32_t>(rtmpReadU32(data + 2));
      ENGINE_LOG(info, "protocol::cdn::RTMPSource(%d)::Get original stream timestamp delta: %d", __LINE__,
                 timestampDelta_);
      return;
    default:
      ENGINE_LOG(info, "protocol::cdn::RTMPSource(%d)::Unknown event type %d", __LINE__, static_cast<int>(event));
      return;
  }
}

void RTMPSource::onMediaMessage(rtmp::RTMPChunkStream& stream, uint32_t chunkStreamId, uint32_t channel,
                                const PayloadBufferPtr& message) {
  if (media_ == nullptr) return;
  mediaSeen_ = true;
  const uint32_t subStream = subStreamMode_ && chunkStreamId >= subStreamLow_ && chunkStreamId <= subStreamHigh_
                                 ? chunkStreamId - subStreamLow_
                                 : logic::base::kNoSubStream;
  const uint32_t timestamp = stream.timestamp - static_cast<uint32_t>(timestampDelta_);
  if (media_->acceptSharedPayload())
    media_->pushPayload(message, channel, timestamp, subStream);
  else
    media_->pushPayload(message->data(), static_cast<uint32_t>(message->size()), channel, timestamp, subStream);
}

void RTMPSource::onDataMessage(const uint8_t* data, uint32_t length) {
  try {
    rtmfplib::buffer_reader reader(data, length);
    amf::amf0_string name;
    name.amf0_deserialize(reader);
    const std::string method = name.str();
    if (method != "onMetaData") {
      ENGINE_LOG(info, "protocol::cdn::RTMPSource(%d)::Send method: %s", __LINE__,
                 core::supernode::percentEncodeControlBytes(method).c_str());
      return;
    }
    metadataSeen_ = true;
    if (media_ != nullptr) media_->updateMeta(data + reader.position(), length - reader.position());
  } catch (const amf::amf_fail_base& failure) {
    ENGINE_LOG(error, "protocol::cdn::RTMPSource(%d)::AMF decode failure: %s", __LINE__, failure.what());
  } catch (const std::exception& failure) {
    ENGINE_LOG(error, "protocol::cdn::RTMPSource(%d)::Possible AMF decode failure: %s", __LINE__, failure.what());
  }
}

void RTMPSource::onCommand(const uint8_t* data, uint32_t length) {
  try {
    rtmfplib::buffer_reader reader(data, length);
    amf::amf0_string name;
    name.amf0_deserialize(reader);
    amf::amf_int64_indouble transaction;
    transaction.amf0_deserialize(reader);
    const std::string command = name.str();
    if (command == "onStatus") {
      onStatus(reader);
      return;
    }
    if (command != "_result" && command != "_error") {
      ENGINE_LOG(info, "protocol::cdn::RTMPSource(%d)::Get invoke %s", __LINE__,
                 core::supernode::percentEncodeControlBytes(command).c_str());
      return;
    }
    if (transaction.value != transaction_) {
      ENGINE_LOG(error, "protocol::cdn::RTMPSource(%d)::Get unready callback: %lld", __LINE__, transaction.value);
      return;
    }
    result_ = -1;
    if (pending_ != nullptr) {
      amf::amf_serialize_runtime::clear(store_);
      result_ = (this->*pending_)(command, reader);
    }
  } catch (const amf::amf_fail_base& failure) {
    ENGINE_LOG(error, "protocol::cdn::RTMPSource(%d)::AMF decode failure: %s", __LINE__, failure.what());
  } catch (const std::exception& failure) {
    ENGINE_LOG(error, "protocol::cdn::RTMPSource(%d)::Possible AMF decode failure: %s", __LINE__, failure.what());
  }
}

int RTMPSource::onConnectResult(const std::string& name, rtmfplib::buffer_reader& reader) {
  amf::amf_object command(store_, false);
  amf::amf_object information(store_, false);
  readObjectOrNull(reader, command);
  readObjectOrNull(reader, information);
  std::string code = "No value";
  if (information.is_valid()) information.get_string("code", code);
  ENGINE_LOG(info, "protocol::cdn::RTMPSource(%d)::RTMP connect finished: %s", __LINE__,
             core::supernode::percentEncodeControlBytes(code).c_str());
  if (name == "_result") return 1;
  refusal_ = core::supernode::percentEncodeControlBytes(code);
  ENGINE_LOG(error, "protocol::cdn::RTMPSource(%d)::RTMP connect fail", __LINE__);
  return -1;
}

void RTMPSource::onStatus(rtmfplib::buffer_reader& reader) {
  amf::amf_serialize_runtime::clear(store_);
  amf::amf_object command(store_, false);
  amf::amf_object information(store_, false);
  readObjectOrNull(reader, command);
  readObjectOrNull(reader, information);
  std::string level;
  std::string code;
  if (information.is_valid()) {
    information.get_string("level", level);
    information.get_string("code", code);
  }
  code = core::supernode::percentEncodeControlBytes(code);
  ENGINE_LOG(info, "protocol::cdn::RTMPSource(%d)::Get invoke onStatus: %s %s", __LINE__,
             core::supernode::percentEncodeControlBytes(level).c_str(), code.c_str());
  // A stream the server will not play (not found, refused) ends the source.
  if (level == "error" && state_ == kPlaying && !mediaSeen_)
    fail("stream " + core::supernode::percentEncodeControlBytes(url_.path.substr(url_.path.rfind('/') + 1)) +
         " refused by " + serverText() + " (" + code + ")");
}

int RTMPSource::onCreateStreamResult(const std::string& name, rtmfplib::buffer_reader& reader) {
  if (name == "_error") {
    ENGINE_LOG(error, "protocol::cdn::RTMPSource(%d)::RTMP creastream fail", __LINE__);
    return -1;
  }
  amf::amf_object command(store_, false);
  readObjectOrNull(reader, command);
  amf::amf_int64_indouble streamId;
  streamId.amf0_deserialize(reader);
  playStreamId_ = static_cast<int32_t>(static_cast<uint32_t>(streamId.value));
  ENGINE_LOG(info, "protocol::cdn::RTMPSource(%d)::RTMP create stream: %lld", __LINE__, streamId.value);
  return 1;
}

// ---------------------------------------------------------------------------
// Sending

void RTMPSource::send(const PayloadBufferPtr& buffer) {
  if (closed_ || !socket_ || !socket_->is_open()) return;
  if (!writeIdle_) {
    writeQueue_.push_back(buffer);
    return;
  }
  writeIdle_ = false;
  std::shared_ptr<RTMPSource> self = shared_from_this();
  boost::asio::async_write(*socket_, boost::asio::buffer(*buffer),
                           [self, buffer](const boost::system::error_code& error, size_t) { self->onWrite(error); });
}

void RTMPSource::onWrite(const boost::system::error_code& error) {
  if (error) {
    // What was queued cannot follow a message that did not leave whole: the
    // connection goes.
    ENGINE_LOG(trace, "protocol::cdn::RTMPSource(%d)::Write error: %d", __LINE__, error.value());
    fail("connection to " + serverText() + " lost (" + error.message() + ")");
    return;
  }
  writeIdle_ = true;
  if (writeQueue_.empty()) return;
  PayloadBufferPtr next = std::move(writeQueue_.front());
  writeQueue_.pop_front();
  send(next);
}

void RTMPSource::sendMessage(uint32_t chunkStreamId, uint32_t streamId, uint8_t typeId, const std::string& payload) {
  rtmp::RTMPMessage message;
  message.streamId = streamId;
  message.typeId = typeId;
  message.length = static_cast<uint32_t>(payload.size());
  message.payload = reinterpret_cast<const uint8_t*>(payload.data());
  PayloadBufferPtr buffer = newBuffer();
  rtmp::RTMPChunkWriter(rtmp::kDefaultChunkSize, chunkStreamId).encode(message, *buffer, buffer->size());
  send(buffer);
}

void RTMPSource::sendUserControl(uint16_t event, uint32_t value) {
  std::string payload;
  payload.push_back(static_cast<char>(event >> 8));
  payload.push_back(static_cast<char>(event));
  rtmpPutU32(payload, value);
  sendMessage(kControlChunkStream, 0, kTypeUserControl, payload);
}

void RTMPSource::sendConnect() {
  const std::string& directory = url_.directory;
  std::string app;
  if (directory.size() > 1 && directory[0] == '/') app = directory.substr(1, directory.find('/', 1) - 1);
  CommandWriter writer;
  writer.string("connect").number(1);
  const auto text = [](const std::string& value) {
    return amf::amf0_string(value.data(), static_cast<uint32_t>(value.size()));
  };
  amf::amf0_object_serializer object(writer.sink());
  object.begin_object();
  object.property("app").value(text(app));
  object.property("flashVer").value(text("WIN 11,5,502,135"));
  object.property("swfUrl").value(amf::amf_null_type<amf::type_undefined>());
  object.property("tcUrl").value(text(urlText_));
  object.property("fpad").value(amf::amf_bool(false));
  object.property("capabilities").value(amf::amf_int64_indouble(15));
  object.property("videoFunction").value(amf::amf_int64_indouble(1));
  object.property("objectEncoding").value(amf::amf_int64_indouble(0));
  object.end_object();
  sendMessage(kCommandChunkStream, 0, kTypeCommand, writer.bytes());
}

void RTMPSource::sendPlay() {
  const std::string name = urlText_.substr(urlText_.rfind('/') + 1);
  sendMessage(kStreamChunkStream, static_cast<uint32_t>(playStreamId_), kTypeCommand,
              CommandWriter().string("play").number(0).null().string(name).number(-2).bytes());
}

void RTMPSource::pause(bool pause) {
  if (playStreamId_ == 0) {
    ENGINE_LOG(info, "protocol::cdn::RTMPSource(%d)::Pause is called without avaiable stream", __LINE__);
    return;
  }
  ENGINE_LOG(info, "protocol::cdn::RTMPSource(%d)::%s the stream", __LINE__, pause ? "Pause" : "Resume");
  sendMessage(kStreamChunkStream, static_cast<uint32_t>(playStreamId_), kTypeCommand,
              CommandWriter().string("pause").number(0).null().boolean(pause).number(0).bytes());
}

void RTMPSource::updateSubStreamMask(uint32_t index, bool pause) {
  if (index < 16) {
    const uint16_t bit = static_cast<uint16_t>(1u << index);
    subStreamMask_ = pause ? static_cast<uint16_t>(subStreamMask_ & ~bit) : static_cast<uint16_t>(subStreamMask_ | bit);
  }
  ENGINE_LOG(info, "protocol::cdn::RTMPSource(%d)::Substream mask is updated to : 0x%X", __LINE__,
             static_cast<unsigned>(subStreamMask_));
  sendUserControl(kEventSubStreamMask, subStreamMask_);
}

}  // namespace protocol::cdn
