#pragma once
// Test support for the RTMP client: a media sink that records what a source
// hands it, in order.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/media/media.h"

namespace protocol::cdn::test {

struct MediaEvent {
  enum Kind { kChannels, kSubStreams, kMeta, kPayload };
  Kind kind = kPayload;
  uint32_t channel = 0;
  uint32_t timestamp = 0;
  uint32_t subStream = logic::base::kNoSubStream;
  uint32_t count = 0;           // channel or sub-stream count
  std::vector<uint32_t> types;  // channel types
  std::string bytes;            // metadata or payload
  bool shared = false;          // the payload came as a shared buffer

  bool operator==(const MediaEvent& other) const {
    return kind == other.kind && channel == other.channel && timestamp == other.timestamp &&
           subStream == other.subStream && count == other.count && types == other.types && bytes == other.bytes &&
           shared == other.shared;
  }
};

class RecordingMedia : public logic::base::Media {
 public:
  bool supportSubStream() override { return subStreams; }
  bool acceptSharedPayload() override { return shared; }
  void setChannels(uint32_t count, const uint32_t* types) override {
    Media::setChannels(count, types);
    MediaEvent event;
    event.kind = MediaEvent::kChannels;
    event.count = count;
    event.types.assign(types, types + count);
    events.push_back(event);
  }
  void setSubStreamCnt(uint32_t count) override {
    Media::setSubStreamCnt(count);
    MediaEvent event;
    event.kind = MediaEvent::kSubStreams;
    event.count = count;
    events.push_back(event);
  }
  void updateMeta(const uint8_t* data, uint32_t length) override {
    MediaEvent event;
    event.kind = MediaEvent::kMeta;
    event.bytes.assign(reinterpret_cast<const char*>(data), length);
    events.push_back(event);
  }
  using Media::updateMeta;
  void pushPayload(const uint8_t* data, uint32_t length, uint32_t channel, uint32_t timestamp,
                   uint32_t subStream) override {
    record(data, length, channel, timestamp, subStream, false);
  }
  void pushPayload(const logic::base::PayloadBufferPtr& payload, uint32_t channel, uint32_t timestamp,
                   uint32_t subStream) override {
    kept.push_back(payload);
    record(payload->data(), static_cast<uint32_t>(payload->size()), channel, timestamp, subStream, true);
  }

  std::vector<MediaEvent> ofKind(MediaEvent::Kind kind) const {
    std::vector<MediaEvent> out;
    for (const MediaEvent& event : events)
      if (event.kind == kind) out.push_back(event);
    return out;
  }
  std::vector<MediaEvent> payloads(uint32_t channel) const {
    std::vector<MediaEvent> out;
    for (const MediaEvent& event : events)
      if (event.kind == MediaEvent::kPayload && event.channel == channel) out.push_back(event);
    return out;
  }

  bool subStreams = false;
  bool shared = false;
  bool keepBytes = true;  // false: payload events carry only their size
  std::vector<MediaEvent> events;
  std::vector<logic::base::PayloadBufferPtr> kept;  // shared payloads, as a channel keeps them
  std::function<void(const MediaEvent&)> onPayload;

 private:
  void record(const uint8_t* data, uint32_t length, uint32_t channel, uint32_t timestamp, uint32_t subStream,
              bool sharedForm) {
    MediaEvent event;
    event.kind = MediaEvent::kPayload;
    event.channel = channel;
    event.timestamp = timestamp;
    event.subStream = subStream;
    event.count = length;
    if (keepBytes) event.bytes.assign(reinterpret_cast<const char*>(data), length);
    event.shared = sharedForm;
    events.push_back(event);
    if (onPayload) onPayload(events.back());
  }
};

}  // namespace protocol::cdn::test
