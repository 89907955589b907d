#pragma once
// The fuzz input read as a stream of bytes: past its end every byte reads
// as 0, so a harness can take what it needs from any input.
#include <cstddef>
#include <cstdint>

namespace fuzzing {

struct ByteInput {
  const uint8_t* data;
  size_t size;
  size_t at = 0;

  bool more() const { return at < size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
  // Eight bytes, the first the most significant.
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | byte();
    return v;
  }
};

}  // namespace fuzzing
