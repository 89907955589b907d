// Any bytes as an AVC decoder configuration record, and as a frame of
// length-prefixed NAL units. Nothing crashes; a record that parses holds no
// more parameter-set bytes than the input, and the NAL walk never leaves it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/core/media/h264.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using core::media::lib::h264::AVCDecoderConfigurationRecord;
  using core::media::lib::h264::NaluReader;
  AVCDecoderConfigurationRecord record;
  if (record.parse(data, size)) {
    size_t held = 0;
    for (const std::string& set : record.sequenceParameterSets) held += set.size();
    for (const std::string& set : record.pictureParameterSets) held += set.size();
    for (const std::string& set : record.sequenceParameterSetExts) held += set.size();
    if (held > size) std::abort();
    std::string annexB, sprop;
    record.writeParameterSets(annexB);
    record.spropParameterSets(sprop);
  }
  const uint32_t lengthSize = size > 0 ? (data[0] & 3) + 1u : 4u;
  NaluReader units(data, size, lengthSize);
  const uint8_t* unit = nullptr;
  size_t unitSize = 0;
  while (units.next(unit, unitSize)) {
    if (unit < data || unit + unitSize > data + size) std::abort();
  }
  return 0;
}
