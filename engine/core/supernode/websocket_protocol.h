#pragma once
// The byte-level half of the engine's WebSocket client and server (RFC 6455
// base framing): frame writing, an incremental frame decoder that joins
// fragments into messages, the carry-over of unconsumed input between reads,
// the bounded write queue, and the parsers of the upgrade head. Everything
// here is pure (bytes in, values out), so the client, the server connection,
// the tests and the fuzz targets share one implementation.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace core::supernode::websocket {

inline constexpr size_t kBufferSize = 10240;            // one read, one write
inline constexpr uint64_t kMaxPayloadLength = 67108864;  // frame and message
inline constexpr size_t kMaxPendingBytes = 67108864;     // queued for writing
inline constexpr size_t kMaxHeadLength = 102400;         // upgrade head
inline constexpr const char* kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

enum Opcode : uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// Header bytes of a frame with this payload length: 2, 4 or 10, plus 4 for
// the masking key.
size_t frameHeaderLength(uint64_t payloadLength, bool masked);

// Appends one unfragmented frame (FIN set) to out. With a mask the payload
// is XORed with its four bytes, as a client must send it.
void appendFrame(std::string& out, uint8_t opcode, const char* payload, size_t length,
                 const uint8_t* mask);

// Decodes frames one at a time from the front of a byte range and joins the
// payloads of fragmented messages. Masked and unmasked frames are accepted
// from either side; masked payloads are unmasked in place.
class FrameDecoder {
 public:
  enum class Status {
    kNeedMore,          // the frame at the front is not complete yet
    kMessage,           // a whole message: data/size
    kFragment,          // a fragment was kept for a later message
    kControl,           // ping, pong or a reserved opcode, consumed unanswered
    kClose,             // a close frame: the connection ends
    kPayloadTooLarge,   // a frame longer than the limit: length
    kMessageTooLarge,   // fragments beyond the limit: length is the total
  };
  struct Result {
    Status status = Status::kNeedMore;
    size_t consumed = 0;  // bytes of the frame, taken from the front
    uint8_t opcode = 0;
    uint64_t length = 0;  // payload length of the frame (or message total)
    const char* data = nullptr;  // kMessage only; valid until the next decode
    size_t size = 0;
  };

  explicit FrameDecoder(uint64_t maxPayloadLength = kMaxPayloadLength)
      : maxPayloadLength_(maxPayloadLength) {}

  Result decode(char* data, size_t size);
  // Forgets a half-received fragmented message.
  void reset();
  // The limit on one frame's payload and on a message's joined fragments.
  void setMaxPayloadLength(uint64_t length) { maxPayloadLength_ = length; }
  uint64_t maxPayloadLength() const { return maxPayloadLength_; }
  size_t fragmentBytes() const { return fragments_.size(); }

 private:
  uint64_t maxPayloadLength_;
  std::string fragments_;
  bool deliveredFragments_ = false;
};

// Unconsumed input carried from one read to the next. While nothing is
// carried, new bytes are decoded where they were read; otherwise they are
// appended to the carried bytes first.
class InputBuffer {
 public:
  struct Span {
    char* data;
    size_t size;
  };
  // The bytes to decode after a read of size bytes into data.
  Span take(char* data, size_t size);
  // Ends the decoding of a span from take(): the bytes after consumed are
  // carried to the next read.
  void keep(const Span& span, size_t consumed);
  void clear() { carried_.clear(); }
  size_t carried() const { return carried_.size(); }

 private:
  std::string carried_;
};

// The write side: one fixed buffer that a write is taken from, and a queue
// behind it, bounded by kMaxPendingBytes unless a smaller bound is set.
class OutputQueue {
 public:
  enum class Append { kBuffered, kQueued, kDiscarded };
  // Bytes go into the buffer when no write is outstanding, nothing is queued
  // and they fit; else behind the queue, unless it already holds more than
  // the bound.
  Append append(const char* data, size_t length);
  void setMaxPending(size_t bytes) { maxPending_ = bytes; }
  size_t maxPending() const { return maxPending_; }
  // Starts a write: fills an empty buffer from the front of the queue and
  // returns the number of buffered bytes (0: nothing to write).
  size_t startWrite();
  const char* buffer() const { return buffer_.data(); }
  // The outstanding write finished: written bytes leave the buffer.
  void finishWrite(size_t written);
  void clear();

  size_t buffered() const { return buffered_; }
  size_t inProgress() const { return inProgress_; }
  size_t pending() const { return pending_.size() - pendingOffset_; }

 private:
  std::array<char, kBufferSize> buffer_{};
  size_t buffered_ = 0;
  size_t inProgress_ = 0;
  std::string pending_;
  size_t pendingOffset_ = 0;  // consumed from the front of pending_
  size_t maxPending_ = kMaxPendingBytes;
};

// Finding the CR LF CR LF that ends an upgrade head. blockLength is the
// length of the head without it (the head is blockLength + 4 bytes).
enum class HeadStatus { kNeedMore, kTooLong, kComplete };
HeadStatus findHead(const char* data, size_t size, size_t& blockLength);

// A head split into lines at LF: the first line's three parts (split at
// spaces, the third keeping the rest) trimmed, and every line split at its
// first ':' into a trimmed, lower-cased name and a trimmed value, a later
// line winning. The first line is read as a header line too.
enum class HeadError { kNone, kNoLine, kFirstLine };
struct Head {
  std::string first[3];
  std::map<std::string, std::string> headers;
};
HeadError parseHead(std::string_view block, Head& out);

// An upgrade request as the server connection reads it.
struct UpgradeRequest {
  std::string method, target, path, protocol;
  std::map<std::string, std::string> query;    // decoded
  std::map<std::string, std::string> headers;  // lower-case names
  int32_t version = 0;
  std::string key;
};
// The target loses a leading '/' when it starts with "//" and has its dot
// segments and doubled slashes removed; path is the target up to '?' or '#'.
HeadError parseUpgradeRequest(std::string_view block, UpgradeRequest& out);

// base64 of SHA-1 of the key followed by kAcceptGuid.
std::string acceptKey(const std::string& key);

// The request target with bytes 0x00-0x20 and 0x7F percent-encoded, so a
// target can never break the request line.
std::string escapeRequestTarget(const std::string& target);

// CR and LF of a header name or value written as the two characters "\r"
// and "\n".
std::string escapeHeaderText(const std::string& text);

}  // namespace core::supernode::websocket
