// Inflation of arbitrary bytes in both modes never crashes and never passes
// its output cap, and whatever inflates compresses and inflates back to the
// same bytes. Fed in two pieces (cut where the first byte says) and inflated
// in small steps, as a body is while it arrives, it inflates whenever it
// inflates whole, to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/core/supernode/compression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kCap = 1 << 20;
  for (bool autoDetect : {true, false}) {
    std::string output;
    const int32_t status = core::supernode::decompressData(data, size, output, autoDetect, kCap);
    if (output.size() > kCap) std::abort();
    core::supernode::Inflater inflater(autoDetect, kCap);
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t arrived = size > 0 ? data[0] % (size + 1) : 0;
    std::string stepped;
    core::supernode::Inflater::Step step = core::supernode::Inflater::Step::kMore;
    while (true) {
      step = inflater.inflate(input.substr(0, arrived), stepped, 4096);
      if (stepped.size() > kCap) std::abort();
      if (step == core::supernode::Inflater::Step::kMore) continue;
      if (step == core::supernode::Inflater::Step::kNeedInput && arrived < size) {
        arrived = size;
        continue;
      }
      break;
    }
    const bool steppedWhole = size > 0 && step == core::supernode::Inflater::Step::kEnd;
    if ((status == 0 && size > 0) != steppedWhole || (steppedWhole && stepped != output)) std::abort();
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
