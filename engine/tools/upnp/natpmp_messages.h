#pragma once
// NAT-PMP (RFC 6886) messages as this system sends and reads them: the
// public-address request (16 zero bytes), the 12-byte mapping request and
// the gateway's answers. Pure functions, driven by the NAT-PMP service, its
// tests and a fuzz target. All integers are big-endian on the wire.
#include <array>
#include <cstddef>
#include <cstdint>

namespace tools::upnp {

inline constexpr size_t kNatPmpAddressRequestLength = 16;
inline constexpr size_t kNatPmpMappingRequestLength = 12;
inline constexpr uint8_t kNatPmpOpcodeUdp = 1;
inline constexpr uint8_t kNatPmpOpcodeTcp = 2;
inline constexpr uint8_t kNatPmpAddressAnswer = 128;

struct NatPmpAnswer {
  uint8_t version = 0;
  uint8_t opcode = 0;  // 128 public address, 129 UDP mapping, 130 TCP mapping
  uint16_t result = 0;
  uint32_t epochSeconds = 0;
  uint32_t publicAddress = 0;  // host order (opcode 128)
  uint16_t internalPort = 0;   // opcodes 129, 130
  uint16_t externalPort = 0;
  uint32_t lifetime = 0;
};

// Checks a received datagram: 0 for an answer with result 0, else the
// number the log shows: -14 version not 0 (or too short for its opcode),
// -15 opcode not 128 to 130, and for a result code 1 → -14, 2 → -51,
// 3 → -52, 4 → -53, 5 → -15, any other → -49.
int checkNatPmpAnswer(const uint8_t* data, size_t size, NatPmpAnswer& out);

std::array<uint8_t, kNatPmpMappingRequestLength> natPmpMappingRequest(uint8_t opcode, uint16_t internalPort,
                                                                      uint16_t externalPort, uint32_t lifetime);

}  // namespace tools::upnp
