// An AMF0 message of arbitrary bytes either decodes or fails with one of the
// codec's own errors; what decodes is written back, and reading that gives an
// equal value whose encoding is the same again.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/quiet_log.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quietLog();
  using namespace rtmfplib::amf::test_support;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string problem = check_round_trip(input, stream_format::amf0);
  if (!problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
