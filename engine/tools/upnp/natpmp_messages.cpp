/*
 * Converts between NAT-PMP datagrams and plain integers, shifting byte by byte so that the host's
 * byte order and alignment do not matter. The parser checks the length before each group of reads
 * and turns a refusal into the number to log. The builder lays out a mapping request and leaves
 * the choice of values to its caller. Neither keeps state between calls.
 */
#include "engine/tools/upnp/natpmp_messages.h"

namespace tools::upnp {
namespace {

uint16_t readU16(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }

uint32_t readU32(const uint8_t* at) {
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | uint32_t{at[3]};
}

void writeU16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}

}  // namespace

int checkNatPmpAnswer(const uint8_t* data, size_t size, NatPmpAnswer& out) {
  constexpr int kBadVersion = -14;
  if (size < 2) return kBadVersion;
  out.version = data[0];
  out.opcode = data[1];
  if (out.version != 0) return kBadVersion;
  if (out.opcode < 128 || out.opcode > 130) return -15;
  if (size < 8) return kBadVersion;
  out.result = readU16(data + 2);
  out.epochSeconds = readU32(data + 4);
  // The result is judged before the length the opcode needs, so an 8-byte refusal with result 2
  // gives -51, not -14.
  switch (out.result) {
    case 0:
      break;
    case 1:
      return -14;
    case 2:
      return -51;
    case 3:
      return -52;
    case 4:
      return -53;
    case 5:
      return -15;
    default:
      return -49;
  }
  if (out.opcode == kNatPmpAddressAnswer) {
    if (size < 12) return kBadVersion;
    out.publicAddress = readU32(data + 8);
  } else {
    if (size < 16) return kBadVersion;
    out.internalPort = readU16(data + 8);
    out.externalPort = readU16(data + 10);
    out.lifetime = readU32(data + 12);
  }
  return 0;
}

std::array<uint8_t, kNatPmpMappingRequestLength> natPmpMappingRequest(uint8_t opcode, uint16_t internalPort,
                                                                      uint16_t externalPort, uint32_t lifetime) {
  std::array<uint8_t, kNatPmpMappingRequestLength> request{};
  request[1] = opcode;
  writeU16(request.data() + 4, internalPort);
  writeU16(request.data() + 6, externalPort);
  // The high half goes first: 604800 is 0x00093A80, sent as 00 09 3A 80.
  writeU16(request.data() + 8, static_cast<uint16_t>(lifetime >> 16));
  writeU16(request.data() + 10, static_cast<uint16_t>(lifetime));
  return request;
}

}  // namespace tools::upnp
