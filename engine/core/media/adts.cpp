/*
 * Turns audio metadata into ADTS header fields with build, then packs those fields into bytes with
 * write. Neither keeps state between calls.
 */
#include "engine/core/media/adts.h"

#include "engine/core/common/log.h"

namespace core::media::lib {

adts adts::build(const audioMetaData& audio, uint32_t rawLength) {
  adts header;
  // The two-bit field holds the object type minus one, so type 2 gives 1, and type 0 is given that
  // same value.
  header.profile = static_cast<uint8_t>((audio.objectType == 0 ? 1 : audio.objectType - 1) & 3);
  // A value up to 15 is taken as an index already, not as a rate in Hz.
  if (audio.rate <= 15) {
    header.samplingFrequencyIndex = static_cast<uint8_t>(audio.rate);
  } else {
    header.samplingFrequencyIndex = 15;
    // Index 15 doubles as the "no match" mark tested after the loop; 44100 stops being unmatched
    // at index 4.
    for (uint8_t index = 0; index <= 12; ++index) {
      if (mpeg4SampleRate(index) == audio.rate) header.samplingFrequencyIndex = index;
    }
    if (header.samplingFrequencyIndex == 15)
      ENGINE_LOG(error, "core::media::lib::adts(%d)::Invalid sample rate: %d", __LINE__, static_cast<int>(audio.rate));
  }
  header.channelConfiguration = static_cast<uint8_t>(audio.channels & 7);
  header.frameLength = static_cast<uint16_t>((rawLength + kSize) & 0x1FFF);
  return header;
}

bool adts::write(const adts& header, uint8_t* out, size_t room) {
  if (room < kSize) return false;
  const uint32_t length = header.frameLength;
  const uint32_t fullness = 0x7FF;
  out[0] = 0xFF;
  out[1] = 0xF1;  // MPEG-4, layer 0, no CRC
  out[2] = static_cast<uint8_t>((header.profile << 6) | ((header.samplingFrequencyIndex & 15) << 2) |
                                ((header.channelConfiguration >> 2) & 1));
  // The 13-bit length spans three bytes as 2, 8 and 3 bits: 107 gives 0, 0x0D and a top 3 in
  // out[5], which becomes 0x7F with the fullness bits.
  out[3] = static_cast<uint8_t>(((header.channelConfiguration & 3) << 6) | ((length >> 11) & 3));
  out[4] = static_cast<uint8_t>(length >> 3);
  out[5] = static_cast<uint8_t>(((length & 7) << 5) | (fullness >> 6));
  out[6] = static_cast<uint8_t>((fullness & 0x3F) << 2);
  return true;
}

}  // namespace core::media::lib
