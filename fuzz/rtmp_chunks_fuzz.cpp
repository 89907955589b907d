// Any server bytes into the RTMP client's demultiplexer and message dispatch,
// with a recording media sink. Nothing crashes, and the bytes decode to the
// same media events whether they arrive whole or one byte at a time.
//
// Input: one flags byte (bit 0: the sink takes shared buffers, bit 1: it
// takes sub-streams), then the server's bytes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "engine/core/common/asio.h"
#include "engine/protocol/cdn/rtmp_source.h"
#include "engine/protocol/cdn/rtmp_test_util.h"
#include "fuzz/quiet_log.h"

namespace {

void decodeRtmpInput(const uint8_t* data, size_t size, uint8_t flags, bool byteByByte,
                     protocol::cdn::test::RecordingMedia& media) {
  boost::asio::io_context io;
  media.shared = (flags & 1) != 0;
  media.subStreams = (flags & 2) != 0;
  auto source = std::make_shared<protocol::cdn::RTMPSource>(io);
  source->startDetached(&media);
  if (!byteByByte) {
    source->receive(data, size);
    return;
  }
  for (size_t i = 0; i < size; ++i) source->receive(data + i, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quietLog();
  if (size == 0) return 0;
  protocol::cdn::test::RecordingMedia whole;
  protocol::cdn::test::RecordingMedia trickled;
  decodeRtmpInput(data + 1, size - 1, data[0], false, whole);
  decodeRtmpInput(data + 1, size - 1, data[0], true, trickled);
  if (!(whole.events == trickled.events)) {
    std::fprintf(stderr, "%zu events whole, %zu one byte at a time\n", whole.events.size(), trickled.events.size());
    std::abort();
  }
  return 0;
}
