#include "engine/core/media/metadata.h"

namespace core::media {

uint32_t mpeg4SampleRate(uint32_t index) {
  static const uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};
  return index < sizeof kRates / sizeof kRates[0] ? kRates[index] : 0;
}

uint32_t audioMetaData::sampleRate() const {
  if (rate == kUnknownRate) return 0;
  if (rate > kUnknownRate) return rate;
  return mpeg4SampleRate(rate);
}

}  // namespace core::media
