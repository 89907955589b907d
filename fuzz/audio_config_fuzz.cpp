// Any bytes as an AAC AudioSpecificConfig: the audio metadata it leaves
// builds an ADTS header and an SDP section without crashing, and its rate
// is an index or unknown.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/core/media/adts.h"
#include "engine/logic/rtlstream/metadata_from_rtmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  logic::rtlstream::MetadatafromRTMP meta;
  meta.updateAudioConfig(data, static_cast<uint32_t>(size));
  if (!meta.audioMeta) return 0;
  if (meta.audioMeta->rate > core::media::audioMetaData::kUnknownRate) std::abort();
  uint8_t header[core::media::lib::adts::kSize];
  core::media::lib::adts::write(core::media::lib::adts::build(*meta.audioMeta, 100), header, sizeof header);
  if (header[0] != 0xFF) std::abort();
  std::string sdp;
  meta.buildSdp(sdp, true, -1);
  (void)meta.audioSampleInterval();
  return 0;
}
