// Any onMetaData values and FLV tag bodies, as a real-time stream delivers
// them, through the fan-out into an MPEG-TS output (frames) and an FLV
// writer. Nothing crashes, and the TS output is whole packets.
//
// Input: a u16 length and that many bytes of metadata values, then tags,
// each a byte whose low bit picks the channel (0 video, 1 audio) and whose
// bit 1 sends a loss notice first, a u16 timestamp step, a u16 length and
// the body (bytes missing at the end are not read).
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "engine/core/media/flv.h"
#include "engine/core/media/ts_muxer.h"
#include "engine/logic/rtlstream/http_out.h"
#include "engine/logic/rtlstream/multi_media_adapter.h"

namespace {

struct FuzzBufferHolder {
  std::stringbuf buffer;
};

class FuzzTsOut : public FuzzBufferHolder, public logic::rtlstream::TSfromRTMPBase {
 public:
  FuzzTsOut() : TSfromRTMPBase(&buffer) {}
};

class FuzzFlvOut : public FuzzBufferHolder, public logic::rtlstream::FLVfromRTMPBase {
 public:
  FuzzFlvOut() : FLVfromRTMPBase(&buffer) {}
};

uint16_t fuzzU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  logic::rtlstream::RTMPSourceForMultiMediaAdapter adapter;
  FuzzTsOut ts;
  FuzzFlvOut flv;
  adapter.addSink(&ts);
  const uint32_t types[] = {0, 64};
  adapter.setChannels(2, types);
  size_t at = 0;
  if (size >= 2) {
    const size_t length = std::min<size_t>(fuzzU16(data), size - 2);
    adapter.updateMeta(data + 2, static_cast<uint32_t>(length));
    at = 2 + length;
  }
  adapter.addSink(&flv);
  uint32_t timestamp = 0;
  while (size - at >= 5) {
    const uint8_t flags = data[at];
    timestamp += fuzzU16(data + at + 1);
    const size_t length = std::min<size_t>(fuzzU16(data + at + 3), size - at - 5);
    if (flags & 2) adapter.onQualityWarning({(flags & 4) ? 0 : -1, (flags >> 3) & 1, timestamp});
    adapter.pushPayload(data + at + 5, static_cast<uint32_t>(length), flags & 1, timestamp, logic::base::kNoSubStream);
    at += 5 + length;
  }
  if (ts.buffer.str().size() % core::media::kTsPacketSize != 0) std::abort();
  return 0;
}
