#pragma once
// Test support for the packetisers: a stream buffer that keeps what is
// written and counts its syncs, and byte-text helpers.
#include <cstdint>
#include <sstream>
#include <string>

namespace core::media::test {

class CountingBuffer : public std::stringbuf {
 public:
  int syncs = 0;
  std::string bytes() const { return str(); }

 protected:
  int sync() override {
    ++syncs;
    return 0;
  }
};

inline std::string byteText(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

inline uint8_t at(const std::string& bytes, size_t index) { return static_cast<uint8_t>(bytes[index]); }

// An AVC decoder configuration record of the High profile: 4-byte NAL
// lengths, one SPS (67 64 00 1F), one PPS (68 EE 3C) and the profile's
// extension.
inline const std::string kHighProfileRecord = byteText({0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x04, 0x67, 0x64,
                                                        0x00, 0x1F, 0x01, 0x00, 0x03, 0x68, 0xEE, 0x3C, 0xFD, 0xF8,
                                                        0xF8, 0x00});

}  // namespace core::media::test
