// Frame decoding of arbitrary bytes never crashes or reads past its input,
// never hands out a message over its limit, and gives the same messages and
// the same ending whatever the read boundaries. The first input byte picks
// the read size; the rest is the byte stream.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/core/supernode/websocket_protocol.h"

namespace {

using core::supernode::websocket::FrameDecoder;
using core::supernode::websocket::InputBuffer;

struct Outcome {
  std::vector<std::string> events;
  size_t carried = 0;
  bool operator==(const Outcome&) const = default;
};

Outcome decodeStream(const std::string& stream, size_t readSize, uint64_t limit) {
  FrameDecoder decoder(limit);
  InputBuffer input;
  Outcome outcome;
  for (size_t position = 0; position < stream.size();) {
    std::string chunk = stream.substr(position, readSize);
    position += chunk.size();
    const InputBuffer::Span span = input.take(chunk.data(), chunk.size());
    size_t offset = 0;
    for (;;) {
      const FrameDecoder::Result result = decoder.decode(span.data + offset, span.size - offset);
      if (result.status == FrameDecoder::Status::kNeedMore) break;
      if (result.consumed > span.size - offset) std::abort();
      switch (result.status) {
        case FrameDecoder::Status::kClose:
        case FrameDecoder::Status::kPayloadTooLarge:
        case FrameDecoder::Status::kMessageTooLarge:
          outcome.events.push_back("end" + std::to_string(static_cast<int>(result.status)) + ":" +
                                   std::to_string(result.length));
          return outcome;
        case FrameDecoder::Status::kMessage:
          if (result.size > limit) std::abort();
          outcome.events.push_back(std::string(result.data, result.size));
          break;
        default:
          break;
      }
      if (result.consumed == 0) std::abort();
      offset += result.consumed;
    }
    input.keep(span, offset);
  }
  outcome.carried = input.carried();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t readSize = data[0] % 23 + 1;
  const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (const uint64_t limit : {uint64_t{64}, uint64_t{4096}, core::supernode::websocket::kMaxPayloadLength}) {
    if (!(decodeStream(stream, stream.size() + 1, limit) == decodeStream(stream, readSize, limit))) std::abort();
  }
  return 0;
}
