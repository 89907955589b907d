// Base64 decoding of arbitrary bytes must stay inside its buffers, and
// encoding followed by decoding must give the input back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/core/common/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  // Decoding into an exactly sized buffer and into buffers that are too small.
  std::string decoded = core::common::base64Decode(input);
  if (decoded.size() > (size + 3) / 4 * 3) std::abort();
  for (size_t capacity : {size_t{0}, size_t{1}, size / 2, size}) {
    std::vector<uint8_t> buffer(capacity);
    size_t length = capacity;
    if (core::common::base64DecodeBuffer(input.c_str(), size, buffer.data(), length) &&
        length > capacity) {
      std::abort();
    }
  }

  const std::string encoded = core::common::base64Encode(input);
  if (encoded.size() != (size + 2) / 3 * 4) std::abort();
  if (core::common::base64Decode(encoded) != input) std::abort();
  return 0;
}
