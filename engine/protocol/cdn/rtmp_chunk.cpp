#include "engine/protocol/cdn/rtmp_chunk.h"

#include <algorithm>
#include <cstring>

#include "engine/core/common/log.h"
#include "engine/core/common/text.h"

namespace protocol::cdn::rtmp {
namespace {

constexpr uint32_t kExtendedTimestamp = 0xFFFFFF;
constexpr uint32_t kMaxChunkStreamId = 65599;

uint32_t readU24(const uint8_t* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }

uint32_t readU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint32_t readU32Le(const uint8_t* p) {
  return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

uint8_t* putU24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
  return p + 3;
}

uint8_t* putU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  return putU24(p + 1, v);
}

}  // namespace

uint32_t basicHeaderWidth(uint32_t chunkStreamId) {
  if (chunkStreamId < 64) return 1;
  if (chunkStreamId < 320) return 2;
  return 3;
}

// ---------------------------------------------------------------------------
// RTMPChunkWriter

RTMPChunkWriter::RTMPChunkWriter(uint32_t chunkSize, uint32_t chunkStreamId, uint8_t fmt)
    : chunkSize_(chunkSize), fmt_(fmt) {
  if (chunkStreamId < 2 || chunkStreamId > kMaxChunkStreamId)
    throw RTMPCodecFail(core::common::format("chunk stream id %u cannot be written", chunkStreamId));
  if (chunkSize == 0) throw RTMPCodecFail("chunk size 0");
  basicSize_ = basicHeaderWidth(chunkStreamId);
  if (basicSize_ == 1) {
    basic_[0] = static_cast<uint8_t>(chunkStreamId);
  } else if (basicSize_ == 2) {
    basic_[0] = 0;
    basic_[1] = static_cast<uint8_t>(chunkStreamId - 64);
  } else {
    basic_[0] = 1;
    basic_[1] = static_cast<uint8_t>((chunkStreamId - 64) & 0xFF);
    basic_[2] = static_cast<uint8_t>((chunkStreamId - 64) >> 8);
  }
}

void RTMPChunkWriter::encode(const RTMPMessage& message, std::vector<uint8_t>& out, size_t offset) {
  const size_t bound = offset + message.length + (message.length / chunkSize_) * 3 + 18;
  if (out.size() < bound) out.resize(bound);
  uint8_t* const begin = out.data() + offset;
  uint8_t* p = begin;

  std::memcpy(p, basic_, basicSize_);
  p[0] = static_cast<uint8_t>((fmt_ << 6) | (basic_[0] & 0x3F));
  p += basicSize_;
  const bool extended = message.timestamp >= kExtendedTimestamp;
  p = putU24(p, extended ? kExtendedTimestamp : message.timestamp);
  p = putU24(p, message.length);
  *p++ = message.typeId;
  for (int i = 0; i < 4; ++i) *p++ = static_cast<uint8_t>(message.streamId >> (8 * i));
  if (extended) p = putU32(p, message.timestamp);

  uint32_t written = std::min(message.length, chunkSize_);
  if (written > 0) std::memcpy(p, message.payload, written);
  p += written;
  while (written < message.length) {
    std::memcpy(p, basic_, basicSize_);
    p[0] = static_cast<uint8_t>(0xC0 | (basic_[0] & 0x3F));
    p += basicSize_;
    const uint32_t n = std::min(message.length - written, chunkSize_);
    std::memcpy(p, message.payload + written, n);
    p += n;
    written += n;
  }

  encoded_ = static_cast<size_t>(p - begin);
  if (offset + encoded_ > out.size()) {
    ENGINE_LOG(error, "ErrorDetect::Operation failed @%s:%d", "encode", __LINE__);
    throw RTMPCodecFail("encoder overrun");
  }
  out.resize(offset + encoded_);
}

// ---------------------------------------------------------------------------
// RTMPChunkReader

RTMPChunkReader::RTMPChunkReader(const uint8_t* data, size_t available, uint32_t chunkSize)
    : data_(data), available_(available), chunkSize_(chunkSize) {
  if (chunkSize == 0) throw RTMPCodecFail("chunk size 0");
  if (available == 0) return;
  fmt_ = static_cast<uint8_t>(data[0] >> 6);
  const uint32_t field = data[0] & 0x3F;
  position_ = 1;
  if (field == 1) {
    if (available < 3) return;
    chunkStreamId_ = data[1] + data[2] * 256u + 64;
    position_ = 3;
  } else if (field == 0) {
    if (available < 2) return;
    chunkStreamId_ = data[1] + 64u;
    position_ = 2;
  } else {
    chunkStreamId_ = field;
  }
  basicRead_ = true;
  headerComplete_ = available - position_ >= kMessageHeaderSize[fmt_];
}

bool RTMPChunkReader::readMessageHeader(RTMPChunkStream& stream) {
  headerComplete_ = false;
  if (!basicRead_) return false;
  const uint32_t headerSize = kMessageHeaderSize[fmt_];
  if (available_ - position_ < headerSize) return false;
  if (!stream.initialised && fmt_ != 0)
    throw RTMPCodecFail(core::common::format("fmt %d chunk on chunk stream %u before its first full header",
                                             static_cast<int>(fmt_), chunkStreamId_));

  // Read into locals: nothing changes until the whole header is there.
  const uint8_t* p = data_ + position_;
  uint32_t field = 0;
  uint32_t length = stream.length;
  uint32_t typeId = stream.typeId;
  uint32_t streamId = stream.streamId;
  if (fmt_ <= 2) field = readU24(p);
  if (fmt_ <= 1) {
    length = readU24(p + 3);
    typeId = p[6];
  }
  if (fmt_ == 0) streamId = readU32Le(p + 7);
  uint32_t end = position_ + headerSize;
  if (fmt_ <= 2 && field == kExtendedTimestamp) {
    if (available_ - end < 4) return false;
    field = readU32(data_ + end);
    end += 4;
  }
  if (length > kMaxMessageLength)
    throw RTMPCodecFail(core::common::format("message of %u bytes on chunk stream %u is longer than %u", length,
                                             chunkStreamId_, kMaxMessageLength));

  stream.length = length;
  stream.typeId = typeId;
  stream.streamId = streamId;
  if (fmt_ == 0) {
    stream.initialised = true;
    stream.timestamp = field;
    stream.delta = field;
  } else if (fmt_ <= 2) {
    stream.delta = field;
    stream.timestamp += field;
  } else if (stream.remaining == 0) {
    stream.timestamp += stream.delta;
  }
  const bool newMessage = fmt_ <= 2 || stream.remaining == 0;
  if (newMessage) {
    if (stream.remaining != 0)
      ENGINE_LOG(warning, "RTMP_IMPL(%d)::Begin a new packet has %d bytes with still %d bytes left!", __LINE__,
                 static_cast<int>(stream.length), static_cast<int>(stream.remaining));
    stream.remaining = stream.length;
  }

  headerComplete_ = true;
  stream.payload = data_ + end;
  stream.chunkPayloadSize = std::min(stream.remaining, chunkSize_);
  stream.chunkEnd = end + stream.chunkPayloadSize;
  stream.remaining -= stream.chunkPayloadSize;
  position_ = static_cast<uint32_t>(std::min<size_t>(available_, stream.chunkEnd));
  return true;
}

uint32_t RTMPChunkReader::bytesToComplete(const RTMPChunkStream& stream) const {
  const uint32_t chunks = stream.remaining / chunkSize_ + (stream.remaining % chunkSize_ != 0 ? 1 : 0);
  return (stream.chunkEnd - position_) + stream.remaining + chunks * basicHeaderWidth(chunkStreamId_);
}

// ---------------------------------------------------------------------------
// RTMPChunkStreamTable

RTMPChunkStream& RTMPChunkStreamTable::at(uint32_t chunkStreamId) {
  if (chunkStreamId < low_.size()) return low_[chunkStreamId];
  auto found = high_.find(chunkStreamId);
  if (found != high_.end()) return found->second;
  if (high_.size() >= kMaxHighChunkStreams)
    throw RTMPCodecFail(core::common::format("more than %d chunk streams above id 63",
                                             static_cast<int>(kMaxHighChunkStreams)));
  return high_[chunkStreamId];
}

RTMPChunkStream* RTMPChunkStreamTable::find(uint32_t chunkStreamId) {
  if (chunkStreamId < low_.size()) return &low_[chunkStreamId];
  auto found = high_.find(chunkStreamId);
  return found == high_.end() ? nullptr : &found->second;
}

}  // namespace protocol::cdn::rtmp
