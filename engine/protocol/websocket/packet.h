#pragma once
// The binary packet WebSocket peers exchange, one per binary frame: the
// three lists of a protocol::base::Message (piece ranges the sender holds,
// pieces it asks for, pieces it sends with their bytes) and a list of other
// peers' addresses. All integers are big-endian:
//
//   u32 head (0)
//   u32 n, n x {u16 piece kind, u64 first piece id, u32 count}     ranges
//   u32 n, n x {u16 piece kind, u64 piece id, u32 checksum}         requests
//   u32 n, n x {u16 piece kind, u64 piece id, u32 L, L bytes}       responses
//   u32 n, n x {u32 L, L bytes of text}                             addresses
//
// A piece kind travels as its low 16 bits; segment ids, request kinds and
// response keys do not travel (decoded: segment id -1, request kind 0, key
// 0). A frame may end after any whole section; the sections after it are
// empty. Pure functions: bytes in, values out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/protocol/base/message.h"

namespace protocol::websocket {

// At most this many records per section, and this many bytes per piece or
// address text; a decoder refuses more.
inline constexpr uint32_t kMaxPacketRecords = 10000;
inline constexpr uint32_t kMaxPacketFieldBytes = 10239999;

class Packet {
 public:
  virtual ~Packet() = default;

  uint32_t head = 0;  // every sender writes 0; kept, with no meaning
  protocol::base::Message message;
  std::vector<std::string> peerAddresses;
};

// Writes the packet into out, sized once to the total length first; the
// total length.
int64_t encodePacket(uint32_t head, const protocol::base::Message& message,
                     const std::vector<std::string>& peerAddresses, std::string& out);

// Reads a frame into head, message and peerAddresses (replacing their
// lists) and answers the number of bytes consumed, never more than length.
// A smaller result means the frame did not decode completely: it stopped at
// a count over the limit, a record past the end or a field over the limit.
// The lists hold only the records read whole before the point where
// decoding stopped (a frame cut after a count holds none of its records).
int64_t decodePacket(const char* data, size_t length, uint32_t& head, protocol::base::Message& message,
                     std::vector<std::string>& peerAddresses);
inline int64_t decodePacket(const char* data, size_t length, Packet& packet) {
  return decodePacket(data, length, packet.head, packet.message, packet.peerAddresses);
}

}  // namespace protocol::websocket
