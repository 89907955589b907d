#pragma once
// The 7-byte ADTS header (ISO/IEC 14496-3) that frames one raw AAC frame:
// MPEG-4, layer 0, no CRC, buffer fullness 0x7FF, one raw data block.
#include <cstddef>
#include <cstdint>

#include "engine/core/media/metadata.h"

namespace core::media::lib {

struct adts {
  static constexpr size_t kSize = 7;
  // The largest raw frame whose length fits the 13-bit frame length.
  static constexpr uint32_t kMaxRawLength = 0x1FFF - kSize;

  // The header of a raw frame of rawLength bytes of that audio. An unknown
  // object type counts as AAC LC; a rate that is no sampling frequency
  // index and none of the MPEG-4 rates is logged and written as index 15.
  static adts build(const audioMetaData& audio, uint32_t rawLength);
  // The 7 bytes; false when room is below 7.
  static bool write(const adts& header, uint8_t* out, size_t room);

  uint8_t profile = 1;
  uint8_t samplingFrequencyIndex = 15;
  uint8_t channelConfiguration = 0;
  uint16_t frameLength = 0;  // raw length + 7, 13 bits
};

}  // namespace core::media::lib
