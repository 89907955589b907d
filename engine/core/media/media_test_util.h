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

}  // namespace core::media::test
