// Inflation of arbitrary bytes in both modes never crashes and never passes
// its output cap, and whatever inflates compresses and inflates back to the
// same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/core/supernode/compression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kCap = 1 << 20;
  for (bool autoDetect : {true, false}) {
    std::string output;
    const int32_t status = core::supernode::decompressData(data, size, output, autoDetect, kCap);
    if (output.size() > kCap) std::abort();
    if (status != 0) continue;
    for (bool gzip : {true, false}) {
      std::string packed;
      if (core::supernode::compressData(output.data(), output.size(), packed, 9, gzip) != 0) std::abort();
      std::string back;
      if (core::supernode::decompressData(packed.data(), packed.size(), back, true, kCap) != 0) std::abort();
      if (back != output) std::abort();
    }
  }
  return 0;
}
