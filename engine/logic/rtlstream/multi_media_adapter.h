#pragma once
// Fans one real-time stream out to several outputs (media sinks). It keeps
// the channel types, the metadata and the latest sequence headers, so that
// an output added while the stream runs gets the channel types and the
// metadata at once and both sequence headers just before its first payload.
// Sinks that take shared payloads get a payload of kSharedPayloadBytes or
// more as one copy that all of them share (counted in the OutputBudget as
// long as one keeps it), and sinks that are SharedMetadataSinks get the
// metadata as the buffer the adapter keeps. The sinks are not owned; an
// output leaves with removeSink before it goes (also from within a call to
// it). Event-loop thread only.
#include <cstdint>
#include <functional>
#include <map>

#include "engine/core/media/media.h"

namespace logic::rtlstream {

// A sink that keeps the stream's metadata as the adapter's buffer.
class SharedMetadataSink {
 public:
  virtual ~SharedMetadataSink() = default;
  virtual void updateSharedMeta(const logic::base::PayloadBufferPtr& metadata) = 0;
};

class RTMPSourceForMultiMediaAdapter : public logic::base::Media {
 public:
  // Smaller payloads reach every sink as raw bytes (a copy costs a sink
  // less than holding a share).
  static constexpr uint32_t kSharedPayloadBytes = 256;
  // Sink flags.
  static constexpr uint32_t kMetadataGiven = 1;
  static constexpr uint32_t kVideoHeaderGiven = 2;
  static constexpr uint32_t kAudioHeaderGiven = 4;
  static constexpr uint32_t kCaughtUp = 8;
  static constexpr uint32_t kChannelsGiven = 0x10;

  void addSink(logic::base::Media* sink);
  void removeSink(logic::base::Media* sink);
  size_t sinkCount() const { return sinks_.size(); }

  void setChannels(uint32_t count, const uint32_t* types) override;
  void updateMeta(const uint8_t* data, uint32_t length) override;
  using logic::base::Media::updateMeta;
  void pushPayload(const uint8_t* data, uint32_t length, uint32_t channel, uint32_t timestamp,
                   uint32_t subStream) override;
  using logic::base::Media::pushPayload;
  void onQualityWarning(const logic::base::QualityWarning& warning) override;
  void close() override;

 private:
  // What a sink lacks before its first payload.
  void catchUp(logic::base::Media* sink, uint32_t& flags, uint32_t timestamp);
  void giveMetadata(logic::base::Media* sink);
  // Calls f for every sink, also when one leaves during the calls.
  void forEachSink(const std::function<void(logic::base::Media* sink, uint32_t& flags)>& f);

  std::map<logic::base::Media*, uint32_t> sinks_;
  logic::base::PayloadBufferPtr metadata_;
  logic::base::PayloadBufferPtr videoHeader_;
  logic::base::PayloadBufferPtr audioHeader_;
};

}  // namespace logic::rtlstream
