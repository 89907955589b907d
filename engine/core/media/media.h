#pragma once
// A sink of media samples: the real-time stream channel and its fan-out, the
// HTTP TS and FLV outputs, RTP sessions and the peer detectors all take a
// stream through this interface. A medium has a list of channels (tracks),
// each with a type code (below 64 video, 64-127 audio, 128-191 control,
// 192-255 other), an optional sub-stream count, per-channel configuration
// bytes and stream metadata, and then receives payloads, either as raw bytes
// or as shared payload buffers. Every operation has a default (mostly a log
// line), so an element overrides only what it uses.
//
// Payload buffers come from two process-wide pools of reusable byte vectors:
// one for the engine's event-loop thread and one guarded by a mutex for
// elements whose buffers are released on other threads (isThreadSafe). A
// buffer goes back to its pool, emptied but with its capacity, when its last
// holder lets go, and pooled buffers are handed out oldest-returned first.
// The engine's main service creates the pools once; they are never deleted.
#include <cstdint>
#include <memory>
#include <vector>

namespace logic::base {

using PayloadBuffer = std::vector<uint8_t>;
using PayloadBufferPtr = std::shared_ptr<PayloadBuffer>;

// A loss notice: frames of a channel (or of every channel, -1) are missing
// from a timestamp on (kind 1) or arrive again from a timestamp on (kind 0).
struct QualityWarning {
  int32_t channel = -1;
  int32_t kind = 0;
  uint32_t timestamp = 0;
};

// Sub-stream index of a payload that belongs to the whole stream.
constexpr uint32_t kNoSubStream = 0xFFFFFFFFu;

class Media {
 public:
  Media() = default;
  virtual ~Media();
  Media(const Media&) = delete;
  Media& operator=(const Media&) = delete;

  // Whether the medium takes a stream split into sub-streams; false.
  virtual bool supportSubStream();
  // Whether buffers are released on other threads (the guarded pool); false.
  virtual bool isThreadSafe();
  // Whether a source should hand over its shared buffers (the shared
  // pushPayload) instead of raw bytes; false.
  virtual bool acceptSharedPayload();

  virtual uint32_t channelCount();
  // The type code of a channel, 0 when the index is out of range.
  virtual uint32_t channelType(uint32_t index);
  virtual void setChannels(uint32_t count, const uint32_t* types);
  virtual void setSubStreamCnt(uint32_t count);
  // Configuration bytes of one channel (valid during the call).
  virtual void updateMeta(uint32_t channel, const uint8_t* data, uint32_t length);
  // The stream's metadata (the AMF0 values of an "onMetaData"; valid during
  // the call).
  virtual void updateMeta(const uint8_t* data, uint32_t length);
  // An empty buffer from the pool this medium uses. Never fails.
  virtual PayloadBufferPtr assignPayLoadBuf();
  // One payload of a channel (an FLV tag body), its timestamp in
  // milliseconds and its sub-stream (kNoSubStream for none). The base checks
  // the channel index.
  virtual void pushPayload(const uint8_t* data, uint32_t length, uint32_t channel, uint32_t timestamp,
                           uint32_t subStream);
  // The same with a shared buffer, which the medium may keep; the base hands
  // its bytes to the raw form.
  virtual void pushPayload(const PayloadBufferPtr& payload, uint32_t channel, uint32_t timestamp,
                           uint32_t subStream);
  virtual void onQualityWarning(const QualityWarning& warning);
  virtual void close();

 protected:
  // "video", "audio", "control", "other" or "unknown" for a type code.
  static const char* channelTypeName(uint32_t type);
  // Logs the invalid channel and answers false when the index is not one of
  // the channels.
  bool checkChannel(uint32_t channel, int line);

  std::vector<uint32_t> channelTypes_;
};

// Creates the two payload pools, each only when it does not exist yet (the
// main service's start; any later call does nothing).
void createMediaPayloadPools();

// An empty buffer from the guarded pool (threadSafe) or the event loop's.
// Before the pools exist, a buffer of no pool.
PayloadBufferPtr takePayloadBuffer(bool threadSafe);

}  // namespace logic::base
