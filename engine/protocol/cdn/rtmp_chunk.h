#pragma once
// The RTMP chunk stream layer under the engine's RTMP client: the encoder
// that cuts one outgoing message into chunks, the reader of one incoming
// chunk header, the receive state of each chunk stream and the table that
// holds them. The demultiplexer that walks the read buffer lives in
// RTMPSource, which owns the table. Malformed input raises RTMPCodecFail,
// on which the source disconnects. Event-loop thread only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "engine/core/media/media.h"

namespace protocol::cdn::rtmp {

// The codec's failure; what() says what was wrong.
class RTMPCodecFail : public std::exception {
 public:
  RTMPCodecFail() = default;
  explicit RTMPCodecFail(std::string reason) : reason_(std::move(reason)) {}
  const char* what() const noexcept override { return reason_.c_str(); }

 private:
  std::string reason_ = "RTMP codec failure";
};

// What a server may make the client hold: the longest message it takes,
// how many chunk streams above id 63 it keeps, and the bytes of unfinished
// messages of one connection.
constexpr uint32_t kMaxMessageLength = 8u << 20;
constexpr size_t kMaxHighChunkStreams = 64;
constexpr size_t kMaxPendingMessageBytes = 16u << 20;
// Chunk sizes a server may set.
constexpr uint32_t kMinChunkSize = 1;
constexpr uint32_t kMaxChunkSize = 0x7FFFFFFF;
// The chunk size of both directions after the handshake.
constexpr uint32_t kDefaultChunkSize = 128;

// Message header sizes of fmt 0 to 3.
constexpr uint32_t kMessageHeaderSize[4] = {11, 7, 3, 0};

// Bytes of the basic header of a chunk stream id: 1 below 64, 2 up to 319,
// 3 from 320.
uint32_t basicHeaderWidth(uint32_t chunkStreamId);

// One outgoing message; the payload is borrowed.
struct RTMPMessage {
  uint32_t timestamp = 0;  // milliseconds
  uint32_t streamId = 0;   // message stream id
  uint8_t typeId = 0;
  uint32_t length = 0;
  const uint8_t* payload = nullptr;
};

// Cuts messages of one chunk stream into chunks: the first with the given
// fmt (0 in every use: a full 11-byte header), the rest with fmt 3.
class RTMPChunkWriter {
 public:
  // RTMPCodecFail for an id below 2 or above 65,599, or a chunk size of 0.
  RTMPChunkWriter(uint32_t chunkSize, uint32_t chunkStreamId, uint8_t fmt = 0);

  // Writes the chunks at offset (the vector's size in every use) and leaves
  // the vector sized to exactly their end.
  void encode(const RTMPMessage& message, std::vector<uint8_t>& out, size_t offset);
  // Bytes written by the last encode.
  size_t encodedSize() const { return encoded_; }

 private:
  uint32_t chunkSize_;
  uint8_t fmt_;
  uint8_t basic_[3] = {};
  uint32_t basicSize_ = 0;
  size_t encoded_ = 0;
};

// The receive state of one chunk stream id.
struct RTMPChunkStream {
  uint32_t timestamp = 0;  // absolute, accumulated from deltas
  uint32_t streamId = 0;
  uint32_t typeId = 0;
  uint32_t length = 0;
  // Where the current chunk's payload starts in the read buffer; after the
  // message completes, the start of the reassembled message.
  const uint8_t* payload = nullptr;
  bool initialised = false;  // a fmt 0 header has been seen
  uint32_t delta = 0;
  uint32_t chunkEnd = 0;          // end of the current chunk's payload, from the reader's start
  uint32_t chunkPayloadSize = 0;  // payload bytes of the current chunk
  uint32_t remaining = 0;         // message bytes expected after the current chunk
  logic::base::PayloadBufferPtr buffer;  // the message being reassembled
};

// Reads one chunk's headers from (data, available). Constructing it reads
// the basic header; readMessageHeader the message header.
class RTMPChunkReader {
 public:
  RTMPChunkReader(const uint8_t* data, size_t available, uint32_t chunkSize);

  // The basic header is all there.
  bool basicHeaderRead() const { return basicRead_; }
  // After construction: the message header's bytes are there too (an
  // extended timestamp aside). After readMessageHeader: the whole header was
  // read.
  bool headerComplete() const { return headerComplete_; }
  uint8_t fmt() const { return fmt_; }
  uint32_t chunkStreamId() const { return chunkStreamId_; }
  // Bytes of this chunk accounted for so far.
  uint32_t position() const { return position_; }

  // Reads the message header into the stream and sets up its chunk; false
  // (the stream unchanged) when bytes are missing. RTMPCodecFail for a fmt
  // 1-3 chunk on a stream that never had a fmt 0 header, or a message longer
  // than kMaxMessageLength.
  bool readMessageHeader(RTMPChunkStream& stream);
  // Bytes still to read to complete the stream's current message, were its
  // chunks to follow one another.
  uint32_t bytesToComplete(const RTMPChunkStream& stream) const;

 private:
  const uint8_t* data_;
  size_t available_;
  uint32_t chunkSize_;
  uint8_t fmt_ = 0;
  uint32_t chunkStreamId_ = 0;
  bool basicRead_ = false;
  bool headerComplete_ = false;
  uint32_t position_ = 0;
};

// The chunk streams of one connection: ids 0-63 in an array, higher ids in
// a map, created on first reference and kept for the connection.
class RTMPChunkStreamTable {
 public:
  // RTMPCodecFail when a new id above 63 would pass kMaxHighChunkStreams.
  RTMPChunkStream& at(uint32_t chunkStreamId);
  // Null when the id was never referenced.
  RTMPChunkStream* find(uint32_t chunkStreamId);

 private:
  std::array<RTMPChunkStream, 64> low_;
  std::map<uint32_t, RTMPChunkStream> high_;
};

}  // namespace protocol::cdn::rtmp
