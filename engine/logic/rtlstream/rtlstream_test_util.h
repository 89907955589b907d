#pragma once
// Test support for real-time stream outputs: FLV tag bodies as an RTMP
// source delivers them, and a whole FLV file handed to a media sink the
// way the source would (channels 0 video and 1 audio, the onMetaData values,
// then every tag with its timestamp).
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/media/media.h"
#include "engine/core/media/media_test_util.h"
#include "testing/flv_reader.h"
#include "testing/rtmp_fixture.h"

namespace logic::rtlstream::test {

using core::media::test::byteText;

inline std::string avcSequenceHeaderTag(const std::string& record = core::media::test::kHighProfileRecord) {
  return byteText({0x17, 0x00, 0x00, 0x00, 0x00}) + record;
}

// A frame of length-prefixed (4 bytes) NAL units.
inline std::string avcFrameTag(bool key, int32_t compositionTime, const std::vector<std::string>& units) {
  std::string tag = byteText({key ? 0x17 : 0x27, 0x01});
  tag += testing_support::rtmp_bytes::u24(static_cast<uint32_t>(compositionTime) & 0xFFFFFF);
  for (const std::string& unit : units) tag += testing_support::rtmp_bytes::u32(static_cast<uint32_t>(unit.size())) + unit;
  return tag;
}

// AAC LC, 44,100 Hz, stereo.
inline std::string aacSequenceHeaderTag(const std::string& config = byteText({0x12, 0x10})) {
  return byteText({0xAF, 0x00}) + config;
}

inline std::string aacFrameTag(const std::string& raw) { return byteText({0xAF, 0x01}) + raw; }

inline std::string metadataValues(long long videoCodec, long long audioCodec, int width = 320, int height = 240) {
  namespace bytes = testing_support::rtmp_bytes;
  bytes::AmfMembers members = {{"width", bytes::amfNumber(width)}, {"height", bytes::amfNumber(height)}};
  if (videoCodec >= 0) members.push_back({"videocodecid", bytes::amfNumber(static_cast<double>(videoCodec))});
  if (audioCodec >= 0) {
    members.push_back({"audiocodecid", bytes::amfNumber(static_cast<double>(audioCodec))});
    members.push_back({"audiosamplerate", bytes::amfNumber(44100)});
    members.push_back({"stereo", bytes::amfBool(true)});
  }
  return bytes::amfEcmaArray(members);
}

inline void pushTag(logic::base::Media& media, uint32_t channel, uint32_t timestamp, const std::string& body) {
  media.pushPayload(reinterpret_cast<const uint8_t*>(body.data()), static_cast<uint32_t>(body.size()), channel,
                    timestamp, logic::base::kNoSubStream);
}

// The onMetaData values to a media sink.
inline void giveMeta(logic::base::Media& media, const std::string& values) {
  media.updateMeta(reinterpret_cast<const uint8_t*>(values.data()), static_cast<uint32_t>(values.size()));
}

inline void setStreamChannels(logic::base::Media& media) {
  const uint32_t types[] = {0, 64};
  media.setChannels(2, types);
}

inline void feedFlv(const testing_support::FlvFile& file, logic::base::Media& media) {
  setStreamChannels(media);
  media.updateMeta(reinterpret_cast<const uint8_t*>(file.metadataValues.data()),
                   static_cast<uint32_t>(file.metadataValues.size()));
  for (const testing_support::FlvTagRecord& tag : file.tags) pushTag(media, tag.type == 9 ? 0 : 1, tag.timestamp, tag.body);
}

}  // namespace logic::rtlstream::test
