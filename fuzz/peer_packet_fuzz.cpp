// Peer-exchange packets of any bytes decode within their input, never claim
// more bytes than they had, and what they decode to survives a round trip:
// encoding the decoded values and decoding that again gives the same values,
// consuming the whole encoding.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/protocol/websocket/packet.h"

namespace {

using protocol::websocket::Packet;

// Compares two packets field by field for the round trip: the fuzz entry decodes the input,
// encodes the result, decodes that again and passes both packets here. The comparison is not
// symmetric, because the segmentId tests look at a alone, so the packet decoded from the raw input
// must come first.
bool samePacket(const Packet& a, const Packet& b) {
  if (a.head != b.head || a.peerAddresses != b.peerAddresses) return false;
  const auto& x = a.message;
  const auto& y = b.message;
  // Equal sizes are settled first because the loops below index y by x's sizes.
  if (x.ranges.size() != y.ranges.size() || x.requests.size() != y.requests.size() ||
      x.responses.size() != y.responses.size())
    return false;
  for (size_t i = 0; i < x.ranges.size(); ++i) {
    if (x.ranges[i].kind != y.ranges[i].kind || x.ranges[i].start != y.ranges[i].start ||
        x.ranges[i].count != y.ranges[i].count)
      return false;
  }
  for (size_t i = 0; i < x.requests.size(); ++i) {
    // segmentId is not compared with y's: a decoded request must hold -1 there.
    if (x.requests[i].pieceKind != y.requests[i].pieceKind || x.requests[i].pieceId != y.requests[i].pieceId ||
        x.requests[i].checksum != y.requests[i].checksum || x.requests[i].segmentId != -1)
      return false;
  }
  for (size_t i = 0; i < x.responses.size(); ++i) {
    if (x.responses[i].pieceKind != y.responses[i].pieceKind || x.responses[i].pieceId != y.responses[i].pieceId ||
        x.responses[i].data != y.responses[i].data || x.responses[i].segmentId != -1)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Packet first;
  const int64_t consumed = protocol::websocket::decodePacket(reinterpret_cast<const char*>(data), size, first);
  // Zero passes, so even an input of which nothing was consumed goes through the round trip.
  if (consumed < 0 || static_cast<uint64_t>(consumed) > size) std::abort();
  // Each list is bounded on its own, and exactly kMaxPacketRecords entries still pass.
  if (first.message.ranges.size() > protocol::websocket::kMaxPacketRecords ||
      first.message.requests.size() > protocol::websocket::kMaxPacketRecords ||
      first.message.responses.size() > protocol::websocket::kMaxPacketRecords ||
      first.peerAddresses.size() > protocol::websocket::kMaxPacketRecords)
    std::abort();

  std::string encoded;
  const int64_t length = protocol::websocket::encodePacket(first.head, first.message, first.peerAddresses, encoded);
  // A negative length aborts here too, since a string's size is never negative.
  if (length != static_cast<int64_t>(encoded.size())) std::abort();
  Packet second;
  if (protocol::websocket::decodePacket(encoded.data(), encoded.size(), second) != length) std::abort();
  if (!samePacket(first, second)) std::abort();
  return 0;
}
