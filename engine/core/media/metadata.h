#pragma once
// What is known of a stream's video and audio: the codec names and numbers
// an RTMP onMetaData object gives, and the configuration records of the
// sequence headers (the AVC decoder configuration record, the AAC
// AudioSpecificConfig).
#include <cstdint>
#include <memory>
#include <string>

#include "engine/core/media/h264.h"

namespace core::media {

struct videoMetaData {
  virtual ~videoMetaData() = default;
  std::string codecName;
  uint8_t avc = 0;  // 1 for an avcMetaData
  int32_t width = 0;
  int32_t height = 0;
  int32_t videoDataRate = 0;
};

struct avcMetaData : videoMetaData {
  avcMetaData() { avc = 1; }
  lib::h264::AVCDecoderConfigurationRecord record;
};

struct audioMetaData {
  // The sampling rate field: an MPEG-4 sampling frequency index (0-15),
  // kUnknownRate, or a rate in Hz (above 16).
  static constexpr uint32_t kUnknownRate = 16;

  // The rate in Hz: 0 when unknown or for indexes 13-15.
  uint32_t sampleRate() const;

  std::string codecName;
  uint32_t objectType = 0;  // 0: unknown
  uint32_t rate = kUnknownRate;
  uint32_t sampleSize = 0;  // bits
  uint32_t channels = 0;
  std::string config;  // the AudioSpecificConfig bytes
};

// The rate of an MPEG-4 sampling frequency index (0 for 13 and above).
uint32_t mpeg4SampleRate(uint32_t index);

}  // namespace core::media
